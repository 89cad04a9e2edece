// foundation/files/Path.h: paths, their texts, normal forms, errors and environment expansion.

#include "foundation/files/Path.h"

#include "foundation/tests/FileTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/ScopedVariable.h"

#include <QDir>

#include <gtest/gtest.h>

#include <string>

using namespace holvex::file_system;
using file_test_support::messages;

namespace {

// Pins down how path texts are joined, split, normalised, formatted and expanded, and what the
// path errors say. Joining keeps a text as it was given, while normalising cleans and lower-cases
// it, so the expected strings of the two differ on purpose. The expansion tests share a fixture
// that sets their environment variables for the length of one test. Where log output matters, a
// capture is created before the calls under test, and its lines are compared afterwards.
TEST(PathErrors, MessagesNameTheObjectAndAddTheReasonLineOnlyWhenGiven)
{
    const std::runtime_error root("disk on fire");
    // The reason line depends on the reason text alone: an empty reason drops it even when a root
    // exception is passed, and the root's own text does not show in the message.
    const struct {
        std::string message;
        std::string expected;
    } cases[] = {
        {FileError("/a/b.txt", "").message(), "Failed performing an operation upon the file '/a/b.txt'."},
        {FileError("/a/b.txt", "x").message(), "Failed performing an operation upon the file '/a/b.txt'.\nSpecific Reason: x"},
        {FileError("/a", "x", root).message(), "Failed performing an operation upon the file '/a'.\nSpecific Reason: x"},
        {DirectoryError("/d", "gone").message(), "Failed performing an operation upon the directory '/d'.\nSpecific Reason: gone"},
        {DirectoryError("/d", "", root).message(), "Failed performing an operation upon the directory '/d'."},
        {PathError("p", "").message(), "Failed performing an operation upon the path 'p'."},
        {AttributeError("/f", "no").message(), "Failed setting flag on file '/f'.\nSpecific Reason: no"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message, c.expected);
    }
    // The root's text is kept apart from the message, so it can still be read when the reason is
    // empty.
    EXPECT_EQ(FileError("/a", "x", root).rootException(), "disk on fire");
    EXPECT_EQ(DirectoryError("/d", "", root).rootException(), "disk on fire");
}

TEST(PathValue, AnEmptyTextIsRefused)
{
    // A try block instead of EXPECT_THROW, because the message is compared too; FAIL is reached
    // only if the constructor returns.
    try {
        Path{""};
        FAIL() << "no error";
    } catch (const PathError& error) {
        EXPECT_EQ(error.message(), "Failed performing an operation upon the path ''.\nSpecific Reason: The path cannot be empty.");
    }
    EXPECT_EQ(Path("a\\b/c").text(), "a\\b/c"); // kept exactly as given
}

TEST(PathValue, JoiningPutsOneSeparatorAndChangesNothingElse)
{
    const Path dir("/dir");
    EXPECT_EQ((dir / "file.txt").text(), "/dir/file.txt");
    EXPECT_EQ((dir / std::string("file.txt")).text(), "/dir/file.txt");
    EXPECT_EQ((dir / std::string_view("file.txt")).text(), "/dir/file.txt");
    EXPECT_EQ((dir / Path("sub") / "file.txt").text(), "/dir/sub/file.txt");
    // Joining does not look at separators already there: "/dir/" plus "/" plus "file.txt" keeps
    // both slashes, and so does a right side that starts with one.
    EXPECT_EQ((Path("/dir/") / "file.txt").text(), "/dir//file.txt");
    EXPECT_EQ((dir / "/abs").text(), "/dir//abs");
    // An empty right side is refused for each text type, instead of giving "/dir/".
    EXPECT_THROW(dir / "", PathError);
    EXPECT_THROW(dir / std::string(), PathError);
    EXPECT_THROW(dir / std::string_view(), PathError);
}

TEST(PathText, NormalisedFormIsAbsoluteCleanAndLowerCase)
{
    // "/Games/.." cancels out, the double slash shrinks to one, "./" goes and the rest is
    // lower-cased, which leaves "/games/orv/x.exe".
    EXPECT_EQ(normalisePath("/Games/../Games//Orv/./x.EXE").text(), "/games/orv/x.exe");
    EXPECT_EQ(normalisePath("/Games/Orv/").text(), "/games/orv");
    // A relative path is resolved against the current folder and the whole result is lower-cased,
    // so the folder has to be lowered here too or the test would fail wherever its name has
    // capitals.
    const std::string cwd = QDir::currentPath().toLower().toStdString();
    EXPECT_EQ(normalisePath("Rel/Sub").text(), cwd + "/rel/sub");
}

TEST(PathText, AppendingAndSplitting)
{
    EXPECT_EQ(appendPath("/a", "b"), "/a/b");
    // Unlike the / operator, appendPath adds no second separator when the left side already ends
    // with one.
    EXPECT_EQ(appendPath("/a/", "b/c.txt"), "/a/b/c.txt");
    EXPECT_EQ(appendPath(std::string("/a"), static_cast<const char*>("b.txt")), "/a/b.txt");

    testing_support::LogCapture capture;
    // The directory keeps its closing separator. For "/a/b/" the file name is empty and the
    // directory is "/a/", so the two parts do not join back to the input: "b" is in neither.
    const struct {
        const char* path;
        const char* fileName;
        const char* directory;
    } cases[] = {
        {"/a/b.txt", "b.txt", "/a/"},
        {"/a/b/", "", "/a/"},
        {"b.txt", "b.txt", ""},
        {"/", "", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fileNameFromPath(c.path), c.fileName);
        EXPECT_EQ(directoryFromPath(c.path), c.directory);
    }
    // Inputs without a file name or a directory are ordinary results and leave no log line.
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST(PathText, NativeSeparatorsOnThisHost)
{
    EXPECT_EQ(nativeSeparator(), '/');
    // A backslash is an ordinary character where the separator is '/', so it stays.
    EXPECT_EQ(toNativeSeparators("a/b\\c/"), "a/b\\c/");
}

class ExpandEnvironment : public ::testing::Test {
protected:
    testing_support::ScopedVariable one{"ORV_TEST_ONE", "1"};
    testing_support::ScopedVariable dir{"ORV_TEST_DIR", "/tmp/x"};
    testing_support::ScopedVariable reference{"ORV_TEST_REF", "%ORV_TEST_ONE%"};
    // A variable that is set but empty is held next to one that is not set at all, because
    // expansion must treat both alike.
    testing_support::ScopedVariable empty{"ORV_TEST_EMPTY", ""};
    testing_support::ScopedVariable unset{"ORV_TEST_UNSET", nullptr};
};

TEST_F(ExpandEnvironment, ReplacesSetVariablesInOnePass)
{
    testing_support::LogCapture capture;
    // Text between percent signs counts as a reference only if it looks like a name: " sure, 50"
    // and "ORV-TEST" do not, so they stay and cause no warning. A second pass would turn the value
    // of ORV_TEST_REF into "1".
    const struct {
        const char* pattern;
        const char* expected;
    } cases[] = {
        {"%ORV_TEST_DIR%/x", "/tmp/x/x"},
        {"%ORV_TEST_ONE%%ORV_TEST_ONE%", "11"},
        {"no references here", "no references here"},
        {"100% sure, 50%", "100% sure, 50%"},
        {"%ORV-TEST%", "%ORV-TEST%"},
        // A value that looks like a reference is inserted as it is.
        {"%ORV_TEST_REF%", "%ORV_TEST_ONE%"},
        {"%ORV_TEST_REF% and %ORV_TEST_ONE%", "%ORV_TEST_ONE% and 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expandEnvironmentVariables(c.pattern), c.expected) << c.pattern;
    }
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST_F(ExpandEnvironment, UnsetAndEmptyVariablesStayWithOneWarningEach)
{
    testing_support::LogCapture capture;
    EXPECT_EQ(expandEnvironmentVariables("%ORV_TEST_UNSET%\\x"), "%ORV_TEST_UNSET%\\x");
    // A reference that cannot be replaced does not stop the expansion: the one after it still
    // becomes "1".
    EXPECT_EQ(expandEnvironmentVariables("%ORV_TEST_EMPTY%-%ORV_TEST_ONE%"), "%ORV_TEST_EMPTY%-1");
    // One warning per failed reference, in call order; the reference that was replaced adds none.
    EXPECT_EQ(messages(capture, "Default"),
              (std::vector<std::string>{
                  "The supplied path pattern, %ORV_TEST_UNSET% (ORV_TEST_UNSET), did not expand to an environment variable.",
                  "The supplied path pattern, %ORV_TEST_EMPTY% (ORV_TEST_EMPTY), did not expand to an environment variable."}));
}

TEST(PathFormatter, WritesTheTextOrItsNormalisedForm)
{
    const Path path("/Games/../Games//Orv/X.exe");
    EXPECT_EQ(fmt::format("{}", path), "/Games/../Games//Orv/X.exe");
    EXPECT_EQ(fmt::format("{:n}", path), "/games/orv/x.exe");
    // The specifier belongs to its own argument: the first path is normalised and the second keeps
    // its capital.
    EXPECT_EQ(fmt::format("[{:n}|{}]", Path("/A"), Path("/B")), "[/a|/B]");
    // fmt::runtime leaves the check of the format string to run time, so the unknown specifier can
    // be seen as an exception.
    EXPECT_THROW(static_cast<void>(fmt::format(fmt::runtime("{:x}"), path)), fmt::format_error);
}

} // namespace
