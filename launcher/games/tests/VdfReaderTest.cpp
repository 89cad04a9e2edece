// launcher/games/VdfReader.h: the lenient VDF format, its includes and their limits.

#include "launcher/games/VdfReader.h"

#include "foundation/files/FileReading.h"
#include "testing/FileContents.h"
#include "testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using sarn::vdf::basic_object;

/// The tree as one text, tables sorted: "name"{"key"="value" ... "child"{...} ...}.
std::string dump(const basic_object& object)
{
    std::vector<std::string> parts;
    for (const auto& [key, value] : object.attributes) {
        parts.push_back("\"" + key + "\"=\"" + value + "\"");
    }
    // Sorting makes the text independent of the order in which the object's tables hand out their
    // entries, so expected strings can be written by hand.
    std::sort(parts.begin(), parts.end());
    std::vector<std::string> children;
    for (const auto& [key, child] : object.children) {
        // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function
        // returning a string cannot do.
        EXPECT_EQ(key, child->name) << "a child is keyed by its own name";
        children.push_back(dump(*child));
    }
    std::sort(children.begin(), children.end());
    // Children are sorted apart and appended after the attributes, so an attribute comes first
    // even when its key sorts later: "c"="d" stands before "b"{...}.
    parts.insert(parts.end(), children.begin(), children.end());
    // Names and values go in unescaped. A value holding quotes shows them bare, as in "q"="say
    // "hi"", so the text is for comparison and cannot be parsed back.
    std::string text = "\"" + object.name + "\"{";
    for (std::size_t index = 0; index < parts.size(); ++index) {
        text += (index == 0 ? "" : " ") + parts[index];
    }
    return text + "}";
}

// The end is taken from the string's size and not from a terminator, so zero bytes, which the
// random inputs can contain, are part of the text. Errors pass through to the caller.
basic_object parse(const std::string& text)
{
    return sarn::vdf::parseText(text.data(), text.data() + text.size());
}

/// The error text of a parse, or the tree's dump when it succeeds.
std::string outcome(const std::string& text)
{
    // Only runtime errors become text. The length_error of an unreadable include is a logic_error,
    // so it passes through here and fails a test that does not expect it.
    try {
        return dump(parse(text));
    } catch (const std::runtime_error& error) {
        // A dump begins with a quote, so this prefix keeps an error from being mistaken for a
        // tree.
        return std::string("error: ") + error.what();
    }
}

/// Runs the work on a thread with a stack of the given size, as a constrained launcher thread would.
void runWithStack(std::size_t stackBytes, const std::function<void()>& work)
{
    pthread_attr_t attributes;
    // A failing ASSERT leaves this helper only; the calling test goes on, with whatever the work
    // was to fill in still unset.
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackBytes), 0);
    // The thread's argument is a void pointer, to which the address of a const function object
    // does not convert. The wrapper gives a non-const address without casting the const away.
    struct Call {
        const std::function<void()>* work;
    } call{&work};
    pthread_t thread;
    // The work must catch the errors it expects: an exception that leaves the thread's start
    // function ends the whole process instead of failing one test.
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* argument) -> void* {
                      (*static_cast<Call*>(argument)->work)();
                      return nullptr;
                  },
                  &call),
              0);
    // The thread uses the call record on this stack frame and what the work captured by reference,
    // so this must not return before the thread ends. After the join the caller can read the
    // results without a lock.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

/// Writes the text to the named file in the folder; its path.
std::string writeIn(const testing_support::TemporaryDirectory& folder, const std::string& name, const std::string& text)
{
    const std::string file = folder.file(name);
    testing_support::writeFile(file, text);
    return file;
}

// One row of the table: the text goes through outcome(), and the expected string is either a dump
// or "error: " with the exact message.
struct Case {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(VdfReader, ParsesTheLenientFormatAsItsRulesSay)
{
    // Raw strings keep backslashes as they are in a VDF file. In the unquoted-token row, 1 is
    // passed over, "k" takes "j" as its value, and "2" is left as a key without a value before the
    // brace. In the row with a brace between key and value, the first brace is passed over, "v"
    // becomes the value of "k", the next brace closes "b", and "c" "d" belongs to the root.
    const std::vector<Case> cases{
        {"plain object with nesting", R"("a" { "k" "v" "b" { "x" "1" } })", R"("a"{"k"="v" "b"{"x"="1"}})"},
        {"the first of a duplicate key and child wins",
         R"("a" { "k" "1" "k" "2" "c" { "x" "1" } "c" { "y" "2" } })", R"("a"{"k"="1" "c"{"x"="1"}})"},
        {"an unquoted token is skipped, so the next string becomes the value; a trailing key is dropped",
         R"("a" { "k" 1 "j" "2" })", R"("a"{"k"="j"})"},
        {"backslashes: each escaped pair is one, backslash-quote is a quote, a lone one stays",
         R"("a" { "p" "C:\\Games\\Lib" "unc" "\\\\nas\\share\\SteamLibrary" "three" "x\\\y" "q" "say \"hi\"" "one" "a\b" "end" "tail\\" })",
         R"("a"{"end"="tail\" "one"="a\b" "p"="C:\Games\Lib" "q"="say "hi"" "three"="x\\y" "unc"="\\nas\share\SteamLibrary"})"},
        {"three backslashes before a quote escape it", R"("a" { "k" "x\\\"y" })", R"("a"{"k"="x\"y"})"},
        {"an unclosed root keeps what was closed", R"("a" { "b" { "k" "v" })", R"("a"{"b"{"k"="v"}})"},
        {"an object still open at the end is dropped", R"("a" { "b" { "k" "v")", R"("a"{})"},
        {"a line comment's quoted word is the header", "// \"note\"\n\"real\" { \"k\" \"v\" }",
         R"("note"{"k"="v"})"},
        {"comments between a key and its value", "\"a\" { \"k\" /* c */ \"v\" \"l\" // c\n \"w\" \"m\" / \"u\" }",
         R"("a"{"k"="v" "l"="w" "m"="u"})"},
        {"a closing brace between key and value is passed over", R"("a" { "b" { "k" } "v" } "c" "d" })",
         R"("a"{"c"="d" "b"{"k"="v"}})"},
        {"text after the root's closing brace is ignored", R"("a" { "k" "v" } "x" "y" { "z" "1" })",
         R"("a"{"k"="v"})"},
        {"an attribute and a child may share a key", R"("a" { "k" "v" "k" { "x" "y" } })",
         R"("a"{"k"="v" "k"{"x"="y"}})"},
        {"an unclosed block comment ends the text", R"("a" { "k" "v" /* "l" "w" })", R"("a"{"k"="v"})"},
        {"conditions in brackets are skipped", R"("a" { "k" "v" [$WIN32] "l" "w" [!$X360] })",
         R"("a"{"k"="v" "l"="w"})"},
        {"keys compare as exact bytes", R"("a" { "Key" "1" "key" "2" })", R"("a"{"Key"="1" "key"="2"})"},
        {"a key at the very end is dropped", R"("a" { "k")", R"("a"{})"},
        {"no quote at all", "   \n\t  ", "error: Could not find VDF-Header."},
        {"no brace after the header", R"("a" "k" "v")", "error: object was opened but not closed."},
        {"the root's brace ends the text", R"("a" {)", "error: object was opened but not closed."},
        {"unterminated header", R"("a { "k" "v" })", "error: object was opened but not closed."},
        {"header quote never closed", R"(  "a)", "error: quote was opened but not closed."},
        {"unterminated key", R"("a" { "k)", "error: quote was opened but not closed."},
        {"unterminated value", R"("a" { "k" "v)", "error: quote was opened but not closed."},
        {"an escaped closing quote leaves the value open", R"("a" { "k" "v\" })",
         "error: quote was opened but not closed."},
        {"a line comment after a key that ends the text", "\"a\" { \"k\" // comment",
         "error: key declared, but no value"},
        {"a block comment after a key that never ends", R"("a" { "k" /* "v" })", "error: key declared, but no value"},
        {"nothing that can start a value after the comment", "\"a\" { \"k\" // c\n }",
         "error: key declared, but no value"},
    };
    for (const Case& parsed : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
        // failed.
        EXPECT_EQ(outcome(parsed.text), parsed.expected) << parsed.name;
    }
}

TEST(VdfReader, ReadsAWholeStreamAndRefusesOneThatCannotBeSized)
{
    std::istringstream empty("");
    // An empty stream gives an object with no name and no entries, whereas the table above expects
    // a missing-header error for text of blanks alone.
    EXPECT_EQ(dump(sarn::vdf::readObject(empty)), R"(""{})");

    std::istringstream manifest("\"AppState\"\n{\n\t\"appid\"\t\t\"2718040\"\n}\n");
    EXPECT_EQ(dump(sarn::vdf::readObject(manifest)), R"("AppState"{"appid"="2718040"})");

    std::ifstream missing("/nonexistent/orv/libraryfolders.vdf");
    // A stream that failed to open is refused with a length_error, so it is not taken for an empty
    // file.
    EXPECT_THROW(sarn::vdf::readObject(missing), std::length_error);

    // A device reports no size: nothing is read from it, and reading ends.
    std::ifstream zeros("/dev/zero", std::ios::binary);
    EXPECT_EQ(dump(sarn::vdf::readObject(zeros)), R"(""{})");
}

TEST(VdfReader, IncludedFilesBecomeChildrenUnderTheirOwnRootName)
{
    const testing_support::TemporaryDirectory folder{"orv-vdf"};
    const std::string other = writeIn(folder, "other.vdf", R"("other" { "x" "1" })");
    const std::string base = writeIn(folder, "base.vdf", R"("base" { "y" "2" })");
    // Both directives act alike and neither stays as an attribute. The dump's sorting puts "base"
    // before "other", although they are included the other way round.
    EXPECT_EQ(outcome("\"root\" { \"#include\" \"" + other + "\" \"#base\" \"" + base + "\" \"k\" \"v\" }"),
              R"("root"{"k"="v" "base"{"y"="2"} "other"{"x"="1"}})");

    // Relative names resolve against the working folder.
    const auto previous = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it has to be put back whatever happens
    // in between, or later tests would resolve relative names here.
    std::filesystem::current_path(folder.path());
    std::string relative;
    // An include that cannot be read throws a length_error, which outcome() lets through.
    // Swallowing it here lets the old folder be restored; the text then stays empty and the
    // comparison below fails.
    try {
        relative = outcome(R"("root" { "#include" "other.vdf" })");
    } catch (...) {
    }
    std::filesystem::current_path(previous);
    EXPECT_EQ(relative, R"("root"{"other"{"x"="1"}})");

    // A parse error inside an included file ends the whole read.
    const std::string broken = writeIn(folder, "broken.vdf", R"("broken" { "k)");
    // The included text stops inside its key, and the message is the same as for such a text
    // parsed directly.
    EXPECT_EQ(outcome("\"root\" { \"#include\" \"" + broken + "\" }"), "error: quote was opened but not closed.");
}

TEST(VdfReader, AnIncludeThatIsNoReadableFileFailsWithoutBlocking)
{
    const testing_support::TemporaryDirectory folder{"orv-vdf"};
    // Opening a pipe for reading normally waits for a writer, and there is none here. A reader
    // that opened it that way would hang the test, so the kind of file has to be found out without
    // waiting.
    const std::string fifo = folder.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A sparse file just over the limit: refused before a byte of it is read.
    const std::string huge = writeIn(folder, "huge.vdf", "\"huge\" { }");
    std::filesystem::resize_file(huge, holvex::file_system::maxWholeFileSize + 1);
    // Each target is paired with the reason that ends its message. The folder, the pipe and the
    // device do exist, so they must be told apart from a missing file.
    const std::vector<std::pair<std::string, std::string>> cases{
        {folder.file("missing.vdf"), "it does not exist"},
        {folder.path(), "it is not a regular file"},
        {fifo, "it is not a regular file"},
        {"/dev/zero", "it is not a regular file"},
        {"", "it does not exist"},
        {huge, "it is larger than 16777216 bytes"},
    };
    for (const auto& [target, reason] : cases) {
        const std::string text = "\"root\" { \"#include\" \"" + target + "\" }";
        try {
            // Called directly and not through outcome(), which does not catch the length_error
            // expected here.
            parse(text);
            ADD_FAILURE() << "no error for " << target;
        } catch (const std::length_error& error) {
            EXPECT_EQ(std::string(error.what()), "The VDF file '" + target + "' is not a readable file: " + reason + ".");
        }
    }
}

TEST(VdfReader, IncludeLoopsAndOverlyDeepIncludesFailCleanlyOnASmallStack)
{
    const testing_support::TemporaryDirectory folder{"orv-vdf"};
    const std::string self = folder.file("self.vdf");
    // The shortest loop: a file that names itself. The pair below needs two steps to come back
    // round and mixes the two directives, so both must be tracked as one chain.
    writeIn(folder, "self.vdf", "\"self\" { \"#include\" \"" + self + "\" }");
    const std::string first = folder.file("first.vdf");
    const std::string second = folder.file("second.vdf");
    writeIn(folder, "first.vdf", "\"first\" { \"#base\" \"" + second + "\" }");
    writeIn(folder, "second.vdf", "\"second\" { \"#include\" \"" + first + "\" }");

    // chain0 includes chain1, which includes chain2, ... up to chain17: from chain1 that is 16
    // nested includes, which are read; from chain0 it is 17, which are refused.
    for (int index = 0; index <= 17; ++index) {
        // For the last file this names chain18.vdf, which is never written; the condition below
        // leaves the directive out of chain17.vdf.
        const std::string next = folder.file("chain" + std::to_string(index + 1) + ".vdf");
        writeIn(folder, "chain" + std::to_string(index) + ".vdf",
                     "\"c" + std::to_string(index) + "\" { \"k\" \"v\""
                         + (index < 17 ? " \"#include\" \"" + next + "\"" : std::string()) + " }");
    }

    std::vector<std::string> outcomes;
    // Recursion through includes uses stack, so the limit has to stop it within these two
    // megabytes.
    runWithStack(2 * 1024 * 1024, [&] {
        for (const char* file : {"self.vdf", "first.vdf", "chain0.vdf", "chain1.vdf"}) {
            std::ifstream input(folder.file(file), std::ios::binary);
            try {
                const basic_object tree = sarn::vdf::readObject(input);
                int depth = 0;
                // Each chain file has a single child, so following the first child measures the
                // depth: from c1 down to c17 is 16 steps. The pointer borrows from the tree, which
                // must outlive the loop.
                for (const basic_object* level = &tree; !level->children.empty();
                     level = level->children.begin()->second.get()) {
                    ++depth;
                }
                outcomes.push_back("depth " + std::to_string(depth));
            } catch (const std::runtime_error& error) {
                outcomes.push_back(error.what());
            }
        }
        // Read by name, the outer file is known to be open: the loop is caught one include earlier.
        try {
            sarn::vdf::readFile(first);
            outcomes.push_back("no error");
        } catch (const std::runtime_error& error) {
            outcomes.push_back(error.what());
        }
    });
    // A stream carries no path, so the outer text is not known to be open. From the stream of
    // first.vdf the reader enters second, then first by name, and fails on second. Read by name,
    // first is already open, so it enters second and fails on first.
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{
                  "The VDF file '" + self + "' is included while it is being read.",
                  "The VDF file '" + second + "' is included while it is being read.",
                  "VDF includes nest deeper than 16 files at '" + folder.file("chain17.vdf") + "'.",
                  "depth 16", "The VDF file '" + first + "' is included while it is being read."}));
}

/// A root holding `levels` objects nested in one another, the innermost holding "leaf" = "1".
std::string nested(std::size_t levels)
{
    std::string text = "\"a\" {";
    for (std::size_t level = 0; level < levels; ++level) {
        text += "\"k\"{";
    }
    text += "\"leaf\" \"1\"";
    // One closing brace per level; the root's own follows in the return. nested(2) gives "a"
    // {"k"{"k"{"leaf" "1"}}}.
    text.append(levels, '}');
    return text + "}";
}

TEST(VdfReader, NestingIsBoundedAndADeepTextFailsBeforeItTakesMemory)
{
    // As deep as the bound allows: read whole, on a small stack.
    std::size_t measured = 0;
    std::string leaf;
    // The tree is local to the work, so taking down its nested objects also happens on this small
    // stack, not just the parse.
    runWithStack(256 * 1024, [&] {
        const basic_object tree = parse(nested(sarn::vdf::maxNestingDepth));
        const basic_object* level = &tree;
        while (!level->children.empty()) {
            level = level->children.at("k").get();
            ++measured;
        }
        // Looked up only after the count, as at() on a missing key would throw out of the thread.
        leaf = level->attributes.count("leaf") != 0 ? level->attributes.at("leaf") : "";
    });
    // The root is not counted: the bound allows it and maxNestingDepth objects below it.
    EXPECT_EQ(measured, sarn::vdf::maxNestingDepth);
    EXPECT_EQ(leaf, "1");

    // One level more, and a twelve-megabyte text of three million levels (which took a gigabyte of
    // objects): refused at the same level, closed or not.
    const std::string deepest = nested(3 * 1000 * 1000);
    for (const std::string& text : {nested(sarn::vdf::maxNestingDepth + 1), deepest, deepest.substr(0, deepest.find('}'))}) {
        const auto started = std::chrono::steady_clock::now();
        try {
            parse(text);
            ADD_FAILURE() << "no error for " << text.size() << " bytes";
        } catch (const sarn::vdf::LimitError& error) {
            EXPECT_EQ(std::string(error.what()), "The VDF text nests objects deeper than 64 levels.");
        }
        // The refusal should come on reaching the first level too many, so the length of the
        // remaining text must not show in the time. The steady clock is not moved by changes to
        // the system time.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
}

TEST(VdfReader, EntriesAndTheTextTakenInWithIncludesAreBounded)
{
    // The numbers keep the keys distinct: repeated keys would be dropped and the size compared
    // below would fall short. For two it gives "a" {"0" "v""1" "v"}, as strings need no space
    // between them.
    const auto attributes = [](std::size_t count) {
        std::string text = "\"a\" {";
        for (std::size_t index = 0; index < count; ++index) {
            text += "\"" + std::to_string(index) + "\" \"v\"";
        }
        return text + "}";
    };
    // Exactly the limit is accepted and one more is refused, which pins the boundary from both
    // sides.
    EXPECT_EQ(parse(attributes(sarn::vdf::maxEntries)).attributes.size(), sarn::vdf::maxEntries);
    EXPECT_THROW(parse(attributes(sarn::vdf::maxEntries + 1)), sarn::vdf::LimitError);
    // Objects count as entries too, wherever they are.
    std::string objects = "\"a\" {";
    // The loop includes its end value, so it writes one object more than the limit.
    for (std::size_t index = 0; index <= sarn::vdf::maxEntries; ++index) {
        objects += "\"" + std::to_string(index) + "\" {}";
    }
    EXPECT_THROW(parse(objects + "}"), sarn::vdf::LimitError);

    // Two included files, each well within the whole-file limit, are more than one read takes in.
    const testing_support::TemporaryDirectory folder{"orv-vdf"};
    // Blanks after a root's closing brace add nothing to the tree but count as text read. Two
    // halves reach the total, and the short roots in front of them take it over.
    const std::string half = std::string(sarn::vdf::maxTotalTextSize / 2, ' ');
    const std::string first = writeIn(folder, "first.vdf", "\"first\" { \"k\" \"v\" }" + half);
    const std::string second = writeIn(folder, "second.vdf", "\"second\" { \"k\" \"v\" }" + half);
    const std::string both =
        writeIn(folder, "both.vdf", "\"both\" { \"#include\" \"" + first + "\" \"#include\" \"" + second + "\" }");
    try {
        sarn::vdf::readFile(both);
        ADD_FAILURE() << "no error";
    } catch (const sarn::vdf::LimitError& error) {
        // The error names the file that crossed the total, by its resolved path. canonical() makes
        // the expected text match when the temporary folder is reached through a link.
        EXPECT_EQ(std::string(error.what()), "The VDF text of '" + std::filesystem::canonical(second).string()
                                                 + "' is larger than 16777216 bytes with what it includes.");
    }
    // Read alone, the first file fits: the total is counted for one read and carries nothing over
    // from the failed one.
    EXPECT_EQ(dump(sarn::vdf::readFile(first)), R"("first"{"k"="v"})");
}

TEST(VdfReader, HugeStringsAreReadInLinearTime)
{
    // Sixteen megabytes of backslash runs and escaped quotes: any quadratic unescaping would not end.
    const std::size_t size = 16 * 1024 * 1024;
    std::string runs(size, '\\');
    std::string quotes;
    quotes.reserve(size);
    // Each step adds an escaped quote of two bytes. The size is even, so the text ends at exactly
    // that size and unescapes to half as many quotes.
    while (quotes.size() < size) {
        quotes += "\\\"";
    }
    // The "y" keeps the run of backslashes apart from the closing quote. The run has an even
    // length, so its pairs collapse to exactly half with no lone one left.
    const basic_object tree = parse("\"a\" { \"runs\" \"x" + runs + "y\" \"quotes\" \"" + quotes + "\" }");
    EXPECT_EQ(tree.attributes.at("runs"), "x" + std::string(size / 2, '\\') + "y");
    EXPECT_EQ(tree.attributes.at("quotes"), std::string(size / 2, '"'));
}

TEST(VdfReader, TruncatedAndRandomInputsEitherParseOrGiveOneOfTheFourErrors)
{
    const std::string libraryFile = R"("libraryfolders"
{
	"0"
	{
		"path"		"C:\\Program Files (x86)\\Steam"
		"label"		""
		"contentid"		"5186240436436181234"
		"totalsize"		"0"
		"apps"
		{
			"228980"		"394858823"
			"2718040"		"81234567890"
		}
	}
	// second library
	"1"
	{
		"path"		"D:\\Games\\SteamLibrary"
		/* "disabled" "1" */
	}
}
)";
    // Messages are compared whole. Limit and include errors are not listed, so one of them coming
    // from these inputs fails the test.
    const std::vector<std::string> allowed{"Could not find VDF-Header.", "object was opened but not closed.",
                                           "quote was opened but not closed.", "key declared, but no value"};
    // A successful parse is accepted whatever the tree; only the kind of failure is checked. An
    // exception that is not a runtime_error leaves the check and fails the test.
    const auto check = [&](const std::string& text, const std::string& what) {
        try {
            parse(text);
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), std::string(error.what())), allowed.end())
                << what << ": " << error.what();
        }
    };
    // The bounds take in both the empty text and the whole file, so the text is cut once at each
    // position: inside names, escapes and comments too.
    for (std::size_t length = 0; length <= libraryFile.size(); ++length) {
        check(libraryFile.substr(0, length), "prefix of " + std::to_string(length));
    }
    // The fixed seed repeats the same inputs from run to run, so the round number in a failure
    // message is enough to find its text again.
    std::mt19937 generator(20261214);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 3000; ++round) {
        std::string mutated = libraryFile;
        // One to eight changes: round 7 makes eight and round 8 starts again at one. Two may hit
        // the same byte, so fewer bytes can differ.
        const int changes = 1 + round % 8;
        for (int change = 0; change < changes; ++change) {
            mutated[generator() % mutated.size()] = static_cast<char>(byte(generator));
        }
        check(mutated, "mutation " + std::to_string(round));
    }
    // The characters the format gives a meaning, with a few plain ones. Noise drawn from these
    // reaches quotes, braces, comments and escapes far more often than arbitrary bytes do.
    const std::string alphabet = "\"{}/*\\ ab\n";
    for (int round = 0; round < 3000; ++round) {
        // Zero to 63 characters; the blanks only set the length and are overwritten below. Even
        // rounds draw from the alphabet, odd ones from all byte values, zero included.
        std::string noise(generator() % 64, ' ');
        for (char& character : noise) {
            character = round % 2 == 0 ? alphabet[generator() % alphabet.size()] : static_cast<char>(byte(generator));
        }
        check(noise, "noise " + std::to_string(round));
    }
}

} // namespace
