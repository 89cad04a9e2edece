// foundation/TracedError.h: errors with the stack they were thrown from.

#include "foundation/TracedError.h"
#include "oslayer/StackTrace.h"
#include "oslayer/processes/Threads.h"
#include "testing/LogCapture.h"

#include <Poco/Exception.h>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

using holvex::error_handling::NonRecoverableErrorNotification;
using holvex::error_handling::TracedError;
using testing_support::LogCapture;

// Functions the frames must name: external linkage and never inlined, so the executable exports
// them and each keeps a frame of its own.
namespace traced_error_test {

// Checks the text and the data of TracedError: message, root exception, chain of types and
// numbered stack frames. Helpers throw and catch errors, cut a report into its frame lines and
// rebuild the expected text, while the symbol controls take symbols away or make the handler fail.
// These controls outlive a single test, so the fixture resets them after each one. The constant
// below holds the line of the throw in throwFromNamedFunction, counted as three lines further
// down, so no line may be added or removed between the two.
constexpr int namedThrowLine = __LINE__ + 3;
__attribute__((noinline)) void throwFromNamedFunction(const std::string& message)
{
    throw TracedError(message);
}

// Reaches the throw with depth + 1 frames of its own on the stack: a depth of 200 gives 201.
__attribute__((noinline)) int recurseThenThrow(int depth)
{
    if (depth == 0)
        throw TracedError("deep");
    // The volatile result and the addition after the call keep this from becoming a tail call,
    // which would let all levels share one frame.
    volatile int keepFrame = recurseThenThrow(depth - 1);
    return keepFrame + 1;
}

} // namespace traced_error_test

namespace {

// Adds nothing but a type of its own, which lets the type chain show that the dynamic type is
// recorded.
struct WrappingError : TracedError {
    using TracedError::TracedError;
};

// Hands back a copy, because the caught exception ends with its handler; the tests therefore
// depend on a copy keeping the frames. This function's own frame lies directly outside the
// thrower's, and one test looks for it by name.
TracedError caught(void (*thrower)(const std::string&), const std::string& message)
{
    try {
        thrower(message);
    } catch (const TracedError& error) {
        return error;
    }
    throw std::logic_error("nothing was thrown");
}

std::string reportOf(const TracedError& error)
{
    return error.what();
}

std::string header(const std::string& message)
{
    // Has no root exception part, so as an expected start it fits only reports without one.
    return "Error Message: " + message + "\n\t\tStack Trace\n";
}

constexpr const char* footer = "\t\t-----\n";

/// The frame lines of a report, between the header line and the closing dashes.
std::vector<std::string> frameLines(const std::string& report)
{
    const std::string opening = "\n\t\tStack Trace\n";
    const auto begin = report.find(opening);
    EXPECT_NE(begin, std::string::npos) << report;
    EXPECT_TRUE(report.size() >= std::strlen(footer) &&
                report.compare(report.size() - std::strlen(footer), std::string::npos, footer) == 0)
        << report;
    std::vector<std::string> lines;
    // What remains is the total length less everything up to the end of the opening and less the
    // footer. An empty body skips the loop and gives no lines.
    std::string body = report.substr(begin + opening.size(), report.size() - begin - opening.size() - std::strlen(footer));
    for (std::size_t start = 0; start < body.size();) {
        const auto end = body.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "frame line without its line end: " << body.substr(start);
        // Needed to end the loop: npos + 1 wraps around to 0, and the scan would start again from
        // the beginning.
        if (end == std::string::npos)
            break;
        lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string address(const TracedError& error, std::uint16_t index)
{
    // Lower-case hex without padding, the form in which the report prints a frame's address.
    return fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(error.frame(index)));
}

/// Restores the layer's symbol controls whatever a test did with them.
class TracedErrorTest : public ::testing::Test {
protected:
    void TearDown() override { oslayer::stack_trace_test_controls::reset(); }
};

// Built while static objects are constructed, before main: the stack-trace mutex must already work.
const std::string reportBuiltBeforeMain = [] {
    try {
        throw TracedError("before main");
    } catch (const TracedError& error) {
        return std::string(error.what());
    }
}();

} // namespace

TEST_F(TracedErrorTest, MessageOnlyReportHasNumberedFramesInnermostHighest)
{
    const TracedError error = caught(traced_error_test::throwFromNamedFunction, "boom");
    const std::string report = reportOf(error);

    EXPECT_EQ(report.rfind(header("boom"), 0), 0u) << report;
    EXPECT_EQ(report.find("Root Exception"), std::string::npos);
    ASSERT_GT(error.frameCount(), 2u);
    const std::vector<std::string> lines = frameLines(report);
    ASSERT_EQ(lines.size(), error.frameCount()) << report;

    // The middle group is greedy, so a name may itself contain " - " and the address is still
    // taken from the end of the line.
    const std::regex lineForm("([0-9]+): (.+) - (0x[0-9a-f]+)");
    for (std::uint16_t i = 0; i < error.frameCount(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, lineForm)) << lines[i];
        // Index 0 is the innermost frame, printed first with the highest number: of five frames
        // the first line reads 4 and the last reads 0.
        EXPECT_EQ(match[1].str(), std::to_string(error.frameCount() - 1 - i));
        EXPECT_EQ(match[3].str(), address(error, i));
    }
}

TEST_F(TracedErrorTest, InnermostFrameNamesTheThrowingFunctionWithItsSourceLine)
{
    const TracedError error = caught(traced_error_test::throwFromNamedFunction, "boom");
    const std::vector<std::string> lines = frameLines(error.what());
    ASSERT_FALSE(lines.empty());

    // The capture itself and the constructor are left out: the thrower comes first.
    const std::string expectedStart = fmt::format("{}: traced_error_test::throwFromNamedFunction(", error.frameCount() - 1);
    EXPECT_EQ(lines.front().rfind(expectedStart, 0), 0u) << lines.front();
    // MatchesRegex has to match the whole line, hence the leading wildcard. The optional group
    // accepts whatever directory the build put in front of the source path, as long as it has no
    // spaces.
    EXPECT_THAT(lines.front(), ::testing::MatchesRegex(fmt::format(".* @ ([^ ]*/)?foundation/tests/TracedErrorTest\\.cpp:{} - {}",
                                                                   traced_error_test::namedThrowLine, address(error, 0))));
    // The test body that called the thrower is further out.
    EXPECT_THAT(lines[1], ::testing::HasSubstr("caught("));
}

TEST_F(TracedErrorTest, CaptureKeepsTheInnermost128Frames)
{
    try {
        // 201 frames of the recursion alone exceed the limit, so every kept frame belongs to it
        // and the outer callers, this test included, are cut off.
        traced_error_test::recurseThenThrow(200);
        FAIL() << "nothing was thrown";
    } catch (const TracedError& error) {
        ASSERT_EQ(error.frameCount(), TracedError::maxFrames);
        const std::vector<std::string> lines = frameLines(error.what());
        ASSERT_EQ(lines.size(), TracedError::maxFrames);
        EXPECT_EQ(lines.front().rfind("127: traced_error_test::recurseThenThrow(int)", 0), 0u) << lines.front();
        for (const std::string& line : lines)
            EXPECT_THAT(line, ::testing::HasSubstr("traced_error_test::recurseThenThrow(int)"));
        // Numbers count the frames that were kept, not the real depth, so the outermost kept line
        // is 0 although more frames lay beyond it.
        EXPECT_EQ(lines.back().rfind("0: ", 0), 0u) << lines.back();
    }
}

TEST_F(TracedErrorTest, WithoutSymbolsEveryFrameIsUnknown)
{
    // Has to come before what(), since names are looked up while the report is built and not when
    // the error is thrown.
    oslayer::stack_trace_test_controls::setSymbolsAvailable(false);
    const TracedError error = caught(traced_error_test::throwFromNamedFunction, "no symbols");

    std::string expected = header("no symbols");
    // Addresses differ from run to run, so the expected text is put together from the error's own
    // frames.
    for (std::uint16_t i = 0; i < error.frameCount(); ++i)
        expected += fmt::format("{}: UNK - {}\n", error.frameCount() - 1 - i, address(error, i));
    expected += footer;
    // With no frames the loop adds nothing and the comparison would show nothing about unknown
    // frames.
    ASSERT_GT(error.frameCount(), 0u);
    EXPECT_EQ(reportOf(error), expected);
}

TEST_F(TracedErrorTest, SymbolHandlerFailureLogsOnceAndLeavesTheStackPartEmpty)
{
    struct Case {
        oslayer::ErrorCode code;
        std::string reason;
    };
    // The first code has a system text; 4242 stands for a code without one, which must read
    // "UNKNOWN." in the log.
    for (const Case& c : {Case{oslayer::ERROR_ACCESS_DENIED, "Access is denied."}, Case{4242, "UNKNOWN."}}) {
        SCOPED_TRACE(c.code);
        // A new capture for each case, so that its lines come from this case alone.
        LogCapture capture;
        oslayer::stack_trace_test_controls::setInitialiseFailure(c.code);
        const TracedError error("no handler");

        const char* first = error.what();
        const char* second = error.what();
        EXPECT_EQ(std::string(first), "Error Message: no handler\n\t\tStack Trace\n\t\t-----\n");
        // Compares the pointers: the second call returns the text already built, even though it
        // holds no frames. That is also why two calls leave only one log line.
        EXPECT_EQ(first, second);
        const std::string expectedLine = fmt::format("[TID {}][Default]: Failed to initialise the symbol handler; error code: {}, reason: {}",
                                                     oslayer::currentThreadId(), c.code, c.reason);
        EXPECT_EQ(capture.lines("Default"), std::vector<std::string>{expectedLine}) << capture.dump();
    }
}

TEST_F(TracedErrorTest, CleanUpFailureIsLoggedAndTheFramesStillReported)
{
    LogCapture capture;
    oslayer::stack_trace_test_controls::setCleanUpFailure(oslayer::ERROR_INVALID_HANDLE);
    const TracedError error = caught(traced_error_test::throwFromNamedFunction, "clean-up");

    // This call to what() builds the report and with it runs into the failing clean-up, so it must
    // come before the log is read. The 6 in the expected line is the value of
    // ERROR_INVALID_HANDLE.
    EXPECT_THAT(frameLines(error.what()).front(), ::testing::HasSubstr("traced_error_test::throwFromNamedFunction("));
    const std::string expectedLine = fmt::format("[TID {}][Default]: Failed to clean-up symbolic handler load; error code: 6",
                                                 oslayer::currentThreadId());
    EXPECT_EQ(capture.lines("Default"), std::vector<std::string>{expectedLine}) << capture.dump();
}

TEST_F(TracedErrorTest, RootExceptionText)
{
    struct Case {
        const char* name;
        std::function<TracedError()> make;
        std::string rootText;
        std::type_index rootType;
    };
    // For a Poco exception the root text is the message, a space and the exception's name in
    // parentheses. With an empty message the space stays, which gives " (File not found)".
    const std::vector<Case> cases = {
        {"Poco exception without message", [] { return TracedError(Poco::FileNotFoundException(""), "open"); },
         " (File not found)", typeid(Poco::FileNotFoundException)},
        {"Poco exception with message", [] { return TracedError(Poco::FileNotFoundException("/data/a.json"), "open"); },
         "/data/a.json (File not found)", typeid(Poco::FileNotFoundException)},
        {"standard exception", [] { return TracedError(std::runtime_error("disk gone"), "open"); }, "disk gone",
         typeid(std::runtime_error)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TracedError error = c.make();
        EXPECT_EQ(error.rootException(), c.rootText);
        ASSERT_EQ(error.exceptionTypes().size(), 1u);
        EXPECT_EQ(std::type_index(*error.exceptionTypes()[0]), c.rootType);

        const std::string report = reportOf(error);
        const std::string expectedStart = "Error Message: open\nRoot Exception: " + c.rootText + "\n\t\tStack Trace\n";
        EXPECT_EQ(report.rfind(expectedStart, 0), 0u) << report;
        EXPECT_EQ(frameLines(report).size(), error.frameCount());
    }
}

TEST_F(TracedErrorTest, RootWithEmptyTextLeavesTheRootPartOut)
{
    const TracedError error(std::runtime_error(""), "quiet root");
    EXPECT_EQ(error.rootException(), "");
    ASSERT_EQ(error.exceptionTypes().size(), 1u);
    EXPECT_EQ(*error.exceptionTypes()[0], typeid(std::runtime_error));
    // Only the text part is left out: the type was still recorded above, so an empty root text
    // does not mean that there was no root.
    EXPECT_EQ(reportOf(error).rfind(header("quiet root"), 0), 0u);
}

TEST_F(TracedErrorTest, TypeChainFollowsNestedTracedErrors)
{
    const TracedError innermost(Poco::FileNotFoundException("/x"), "innermost");
    const TracedError middle(innermost, "middle");
    const WrappingError wrapped(middle, "wrapped");
    const std::exception& asBase = wrapped;
    // The static type here is std::exception, so WrappingError can enter the chain only through
    // the object's dynamic type.
    const TracedError outer(asBase, "outer");

    // wrapped's own type, then wrapped's chain: middle's type and middle's chain (innermost's type, then its root).
    const std::vector<std::type_index> expected = {typeid(WrappingError), typeid(TracedError), typeid(TracedError),
                                                   typeid(Poco::FileNotFoundException)};
    std::vector<std::type_index> chain;
    for (const std::type_info* type : outer.exceptionTypes())
        chain.emplace_back(*type);
    EXPECT_EQ(chain, expected);

    // A traced root contributes its whole report as the root text.
    EXPECT_EQ(middle.rootException(), std::string(innermost.what()));
    EXPECT_EQ(outer.rootException(), std::string(wrapped.what()));
    // Each root text precedes its error's own stack part, so the nested openings follow one
    // another directly. Only the start is compared, because stack parts with changing addresses
    // come later.
    EXPECT_EQ(reportOf(outer).rfind("Error Message: outer\nRoot Exception: Error Message: wrapped\nRoot Exception: Error Message: middle\n", 0), 0u);
}

TEST_F(TracedErrorTest, CopyCarriesTheFramesAndRebuildsItsOwnStackText)
{
    oslayer::stack_trace_test_controls::setSymbolsAvailable(false);
    const TracedError original = caught(traced_error_test::throwFromNamedFunction, "copied");
    // Reading the report now fixes the original's text while symbols are off.
    const std::string originalReport = original.what();
    ASSERT_THAT(originalReport, ::testing::HasSubstr(": UNK - "));

    const TracedError copy(original);
    ASSERT_EQ(copy.frameCount(), original.frameCount());
    for (std::uint16_t i = 0; i < original.frameCount(); ++i)
        EXPECT_EQ(copy.frame(i), original.frame(i));
    EXPECT_EQ(copy.message(), "copied");

    // The copy symbolises afresh from the copied frames: with symbols back it names them.
    oslayer::stack_trace_test_controls::setSymbolsAvailable(true);
    // First call to what() on the copy. Had the copy taken over the finished text, its lines would
    // still read UNK.
    const std::vector<std::string> copyLines = frameLines(copy.what());
    ASSERT_EQ(copyLines.size(), original.frameCount());
    EXPECT_EQ(copyLines.front().rfind(fmt::format("{}: traced_error_test::throwFromNamedFunction(", copy.frameCount() - 1), 0), 0u)
        << copyLines.front();
    // The original keeps the text it built without symbols, even though they are available again.
    EXPECT_EQ(std::string(original.what()), originalReport);

    // A copy of a copy, with the same symbols, reads exactly like it.
    const TracedError copyOfCopy(copy);
    EXPECT_EQ(reportOf(copyOfCopy), reportOf(copy));
}

TEST_F(TracedErrorTest, WhatIsBuiltOnceAndStaysPut)
{
    const TracedError error = caught(traced_error_test::throwFromNamedFunction, "twice");
    const char* first = error.what();
    const std::string firstText = first;
    // Symbols vanishing afterwards changes nothing: the report was built on the first call.
    oslayer::stack_trace_test_controls::setSymbolsAvailable(false);
    const char* second = error.what();
    // Compares addresses, not characters: callers may hold on to the pointer across later calls.
    EXPECT_EQ(second, first);
    EXPECT_EQ(std::string(second), firstText);
    EXPECT_THAT(frameLines(firstText).front(), ::testing::HasSubstr("traced_error_test::throwFromNamedFunction("));
}

TEST_F(TracedErrorTest, ConcurrentReadersGetTheSameReport)
{
    const TracedError shared = caught(traced_error_test::throwFromNamedFunction, "shared");
    // Sized before any thread starts, so each thread writes to its own element and the vector
    // needs no lock.
    std::vector<const char*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        // t is captured by value because the loop changes it while earlier threads may still be
        // running.
        threads.emplace_back([&, t] {
            // Each thread also builds and reads errors of its own meanwhile.
            const TracedError own("own");
            EXPECT_EQ(reportOf(own).rfind(header("own"), 0), 0u);
            seen[t] = shared.what();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // After the joins, all pointers must be the same: the readers share one report and do not each
    // get an equal copy.
    for (const char* text : seen)
        EXPECT_EQ(text, seen.front());
    EXPECT_EQ(std::string(seen.front()).rfind(header("shared"), 0), 0u);
}

TEST_F(TracedErrorTest, ErrorBuiltBeforeMainHasItsStack)
{
    EXPECT_EQ(reportBuiltBeforeMain.rfind(header("before main"), 0), 0u) << reportBuiltBeforeMain;
    EXPECT_FALSE(frameLines(reportBuiltBeforeMain).empty()) << reportBuiltBeforeMain;
}

TEST_F(TracedErrorTest, NonRecoverableNotificationIsATracedErrorWithTheMessage)
{
    try {
        throw NonRecoverableErrorNotification("trust store missing");
    } catch (const TracedError& error) {
        EXPECT_EQ(error.message(), "trust store missing");
        // The chain lists the types of root exceptions only, so an error built from a message
        // alone has an empty one; its own type is not in it.
        EXPECT_TRUE(error.exceptionTypes().empty());
        EXPECT_EQ(reportOf(error).rfind(header("trust store missing"), 0), 0u);
        EXPECT_GT(error.frameCount(), 0u);
    }
}
