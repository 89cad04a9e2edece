#include "launcher/games/VdfReader.h"

#include "foundation/files/FileReading.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace sarn::vdf {

basic_object::~basic_object()
{
    // Children that only this tree holds are detached before they die, so destroying a tree never
    // recurses; a child that someone else still shares is simply let go.
    std::vector<std::shared_ptr<basic_object>> pending;
    const auto detachChildren = [&pending](basic_object& object) {
        for (auto& entry : object.children) {
            if (entry.second.use_count() == 1) {
                pending.push_back(std::move(entry.second));
            }
        }
        object.children.clear();
    };
    detachChildren(*this);
    while (!pending.empty()) {
        std::shared_ptr<basic_object> object = std::move(pending.back());
        pending.pop_back();
        detachChildren(*object);
    }
}

namespace {

using Position = const char*;

/// The files being read, outermost first, as canonical paths (the outermost one only when it was
/// read by name), and how many of them are includes.
struct IncludeChain {
    std::vector<std::filesystem::path> files;
    std::size_t includes = 0;
    /// Objects and attributes made, and bytes of text taken in, by the whole read.
    std::size_t entries = 0;
    std::size_t bytes = 0;

    void countEntry()
    {
        if (++entries > maxEntries) {
            throw LimitError(fmt::format("The VDF text holds more than {} entries.", maxEntries));
        }
    }

    void countText(std::size_t size, const std::string& source)
    {
        bytes += size;
        if (bytes > maxTotalTextSize) {
            throw LimitError(fmt::format("The VDF text{} is larger than {} bytes with what it includes.", source,
                                         maxTotalTextSize));
        }
    }
};

basic_object readObjectWith(std::istream& input, IncludeChain& chain);
basic_object parseWith(Position first, Position last, IncludeChain& chain);

Position findAny(Position from, Position last, std::string_view characters)
{
    return std::find_if(from, last, [characters](char character) {
        return characters.find(character) != std::string_view::npos;
    });
}

/// Undoes the two escapes in one left-to-right pass: backslash-quote becomes a quote and each
/// escaped pair of backslashes one backslash, so a network path's leading two survive; any other
/// backslash stays as it is.
std::string unescape(Position first, Position last)
{
    std::string result;
    result.reserve(static_cast<std::size_t>(last - first));
    for (Position at = first; at != last; ++at) {
        if (*at == '\\' && at + 1 != last && (at[1] == '"' || at[1] == '\\')) {
            ++at;
        }
        result.push_back(*at);
    }
    return result;
}

struct QuotedString {
    std::string content;
    Position next; ///< after the closing quote
};

/// The string whose opening quote is at `open`; it ends at the first later quote preceded by an
/// even number of backslashes.
QuotedString readQuoted(Position open, Position last)
{
    Position search = open + 1;
    for (;;) {
        const Position quote = std::find(search, last, '"');
        if (quote == last) {
            throw std::runtime_error("quote was opened but not closed.");
        }
        std::size_t backslashes = 0;
        for (Position back = quote; back != open + 1 && back[-1] == '\\'; --back) {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            return {unescape(open + 1, quote), quote + 1};
        }
        search = quote + 1;
    }
}

/// Where reading goes on after the comment that starts with the slash at `slash`.
Position skipComment(Position slash, Position last)
{
    const Position after = slash + 1;
    if (after != last && *after == '/') {
        return std::find(after + 1, last, '\n');
    }
    if (after != last && *after == '*') {
        const std::string_view rest(after + 1, static_cast<std::size_t>(last - (after + 1)));
        const std::size_t end = rest.find("*/");
        // The asterisk of the pair: its slash is then met as a comment start of its own.
        return end == std::string_view::npos ? last : after + 1 + end;
    }
    return after;
}

/// The file's canonical path; throws when it is not a regular file of at most the whole-file limit.
std::filesystem::path readableFile(const std::string& fileName)
{
    const std::string problem = holvex::file_system::wholeFileProblem(fileName);
    std::error_code error;
    std::filesystem::path canonical;
    if (problem.empty()) {
        canonical = std::filesystem::canonical(fileName, error);
    }
    if (canonical.empty() || error) {
        throw std::length_error(fmt::format("The VDF file '{}' is not a readable file{}{}.", fileName,
                                            problem.empty() ? "" : ": ", problem));
    }
    return canonical;
}

/// The parse of the whole file, which readableFile has accepted.
basic_object parseFile(const std::filesystem::path& canonical, IncludeChain& chain)
{
    const auto text = holvex::file_system::readFile(canonical.string());
    if (!text) {
        throw std::length_error(fmt::format("The VDF file '{}' is not a readable file.", canonical.string()));
    }
    if (text->empty()) {
        return basic_object();
    }
    chain.countText(text->size(), " of '" + canonical.string() + "'");
    return parseWith(text->data(), text->data() + text->size(), chain);
}

basic_object readIncluded(const std::string& fileName, IncludeChain& chain)
{
    const std::filesystem::path canonical = readableFile(fileName);
    if (std::find(chain.files.begin(), chain.files.end(), canonical) != chain.files.end()) {
        throw std::runtime_error(fmt::format("The VDF file '{}' is included while it is being read.", fileName));
    }
    if (chain.includes >= maxIncludeDepth) {
        throw std::runtime_error(
            fmt::format("VDF includes nest deeper than {} files at '{}'.", maxIncludeDepth, fileName));
    }
    chain.files.push_back(canonical);
    ++chain.includes;
    basic_object included = parseFile(canonical, chain);
    --chain.includes;
    chain.files.pop_back();
    return included;
}

basic_object parseWith(Position first, Position last, IncludeChain& chain)
{
    const Position headerQuote = std::find(first, last, '"');
    if (headerQuote == last) {
        throw std::runtime_error("Could not find VDF-Header.");
    }
    QuotedString header = readQuoted(headerQuote, last);
    basic_object root(std::move(header.content));

    const Position rootBrace = std::find(header.next, last, '{');
    if (rootBrace == last || rootBrace + 1 == last) {
        throw std::runtime_error("object was opened but not closed.");
    }

    basic_object* current = &root;
    std::shared_ptr<basic_object> owned;
    // The owned object of each enclosing level; an empty entry stands for the root.
    std::vector<std::shared_ptr<basic_object>> stack;
    Position at = rootBrace + 1;

    while (current != nullptr && at != last) {
        const Position token = findAny(at, last, "\"}/");
        if (token == last) {
            break;
        }
        if (*token == '/') {
            at = skipComment(token, last);
            continue;
        }
        if (*token == '}') {
            if (stack.empty()) {
                current = nullptr; // the root's own closing brace
                break;
            }
            std::shared_ptr<basic_object> popped = std::move(stack.back());
            stack.pop_back();
            basic_object* parent = popped ? popped.get() : &root;
            const std::string childName = owned->name;
            parent->children.emplace(childName, std::move(owned));
            current = parent;
            owned = std::move(popped);
            at = token + 1;
            continue;
        }

        QuotedString key = readQuoted(token, last);
        Position valueStart = findAny(key.next, last, "\"{/");
        if (valueStart == last) {
            break; // a key at the end of the text is dropped
        }
        while (*valueStart == '/') {
            const Position afterComment = skipComment(valueStart, last);
            if (afterComment == last) {
                throw std::runtime_error("key declared, but no value");
            }
            valueStart = findAny(afterComment, last, "\"{/");
            if (valueStart == last) {
                throw std::runtime_error("key declared, but no value");
            }
        }
        if (*valueStart == '{') {
            if (stack.size() >= maxNestingDepth) {
                throw LimitError(fmt::format("The VDF text nests objects deeper than {} levels.", maxNestingDepth));
            }
            chain.countEntry();
            stack.push_back(std::move(owned));
            owned = std::make_shared<basic_object>(std::move(key.content));
            current = owned.get();
            at = valueStart + 1;
            continue;
        }
        QuotedString value = readQuoted(valueStart, last);
        at = value.next;
        chain.countEntry();
        if (key.content == "#include" || key.content == "#base") {
            auto included = std::make_shared<basic_object>(readIncluded(value.content, chain));
            const std::string childName = included->name;
            current->children.emplace(childName, std::move(included));
        } else {
            current->attributes.emplace(std::move(key.content), std::move(value.content));
        }
    }
    return root;
}

basic_object readObjectWith(std::istream& input, IncludeChain& chain)
{
    input.seekg(0, std::ios::end);
    const std::streamoff size = input.tellg();
    if (size < 0) {
        throw std::length_error("The VDF stream cannot report its size.");
    }
    // Refused before anything is read: the reported size is what would be taken in.
    chain.countText(static_cast<std::size_t>(size), "");
    input.seekg(0, std::ios::beg);
    // At most the reported size is read, in pieces, so that a size a device or folder reports is
    // never allocated up front and an endless device is never read to its end.
    std::string text;
    constexpr std::streamoff pieceSize = 1 << 16;
    std::streamoff remaining = size;
    while (remaining > 0 && input) {
        const std::size_t previous = text.size();
        const std::streamoff piece = std::min(remaining, pieceSize);
        text.resize(previous + static_cast<std::size_t>(piece));
        input.read(text.data() + previous, piece);
        const std::streamsize got = input.gcount();
        text.resize(previous + static_cast<std::size_t>(got));
        if (got == 0) {
            break;
        }
        remaining -= got;
    }
    if (text.empty()) {
        return basic_object();
    }
    return parseWith(text.data(), text.data() + text.size(), chain);
}

} // namespace

basic_object readObject(std::istream& input)
{
    IncludeChain chain;
    return readObjectWith(input, chain);
}

basic_object readFile(const std::string& path)
{
    IncludeChain chain;
    chain.files.push_back(readableFile(path));
    return parseFile(chain.files.back(), chain);
}

basic_object parseText(const char* first, const char* last)
{
    IncludeChain chain;
    return parseWith(first, last, chain);
}

} // namespace sarn::vdf
