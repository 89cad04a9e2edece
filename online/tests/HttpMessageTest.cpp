// online/HttpMessage.h: HTTP requests, headers, status codes, errors and request ids.

#include "online/HttpMessage.h"

#include "online/HttpErrors.h"
#include "online/HttpStatusCode.h"
#include "online/ResponseListener.h"
#include "testing/LogCapture.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using holvex::http::AuthorisationKind;
using holvex::http::HttpRequest;
using holvex::http::HttpStatusCode;
using holvex::http::RequestPriority;
using namespace std::chrono_literals;

std::string conversionError(const std::string& type, long long value)
{
    return "Unrecognised conversion of the strong enumeration type " + type + "(" + std::to_string(value)
        + ") to its weak type mapping.";
}

template <typename Function>
std::string thrownText(Function&& function)
{
    try {
        function();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

/// Runs the work on a thread of its own; false when it has not finished within the time (a
/// deadlock: the thread is left behind and the process ends with it).
bool finishesWithin(std::function<void()> work, std::chrono::milliseconds limit = 30s)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([work = std::move(work), done] {
        work();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

TEST(HttpMessage, HeadersCompareIgnoringLetterCaseAndSettingOneReplacesEveryEntryOfItsName)
{
    holvex::http::HttpMessage message;
    message.headers.emplace("accept", "a");
    message.headers.emplace("ACCEPT", "b");
    message.headers.emplace("X_Id", "1");
    message.headers.emplace("Xa", "2");
    EXPECT_EQ(message.header("Accept"), "a");
    EXPECT_EQ(message.header("missing"), "");

    message.setHeader("Accept", "c");
    EXPECT_EQ(message.headers.count("accept"), 1u);
    EXPECT_EQ(message.header("aCCept"), "c");
    // Letters fold to lower case before comparing, so "_" (0x5F) sorts before "a".
    std::vector<std::string> names;
    for (const auto& entry : message.headers) {
        names.push_back(entry.first);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "X_Id", "Xa"}));
    EXPECT_EQ(message.version, holvex::http::HttpVersion::Http11);
}

TEST(HttpRequest, NewRequestsTakeConsecutiveIdsAndCopiesKeepTheIdAndShareTheState)
{
    const HttpRequest first(AuthorisationKind::None, RequestPriority::Regular);
    const HttpRequest second(AuthorisationKind::BearerHeader, RequestPriority::HighPriority);
    EXPECT_EQ(second.id, first.id + 1);

    HttpRequest copy = second;
    EXPECT_EQ(copy.id, second.id);
    EXPECT_EQ(copy.processingState, second.processingState);
    copy.processingState->abort();
    EXPECT_TRUE(second.processingState->isAborted());
    EXPECT_FALSE(first.processingState->isAborted());

    EXPECT_EQ(second.port, 80);
    EXPECT_EQ(second.timeout, 10);
    EXPECT_EQ(second.sessionKind, 1);
    EXPECT_EQ(second.acceptedEncodings, 1u);
    EXPECT_EQ(second.method, holvex::http::HttpMethod::Unknown);
    EXPECT_EQ(second.authorisationKind, AuthorisationKind::BearerHeader);
    EXPECT_EQ(second.priority, RequestPriority::HighPriority);

    const holvex::http::HttpResponse response;
    EXPECT_EQ(response.status, -1);
    EXPECT_EQ(response.requestId, 0u);
}

// Run by the test below in a process of its own, where it makes the process's first request.
TEST(RequestIdsOfAFreshProcess, DISABLED_TheFirstRequestHasIdOne)
{
    EXPECT_EQ(HttpRequest(AuthorisationKind::None, RequestPriority::Regular).id, 1u);
}

TEST(RequestIdsOfAFreshProcess, TheFirstRequestOfAProcessHasIdOne)
{
    const auto result = testing_support::runProgram(
        "/proc/self/exe",
        {"--gtest_filter=RequestIdsOfAFreshProcess.DISABLED_TheFirstRequestHasIdOne", "--gtest_also_run_disabled_tests"});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test."), std::string::npos) << result.out;
}

TEST(ProcessingState, AbortCallsTheStoredHandlerOnceAndLogsEachStep)
{
    testing_support::LogCapture capture;
    HttpRequest::ProcessingState state;
    int firstCalls = 0;
    int secondCalls = 0;
    state.setAbortHandler([&] { ++firstCalls; });
    state.setAbortHandler([&] { ++secondCalls; });
    EXPECT_FALSE(state.isAborted());

    state.abort();
    state.abort();
    EXPECT_TRUE(state.isAborted());
    EXPECT_EQ(firstCalls, 0);
    EXPECT_EQ(secondCalls, 1);
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              (std::vector<std::string>{"D: Aborting session.", "D: Breaking live session.",
                                        "I: Breaking session that is in progress.", "D: Aborting session.",
                                        "D: Breaking live session."}));
}

TEST(ProcessingState, CallersMayHoldTheStateLockAroundItsOperations)
{
    HttpRequest::ProcessingState state;
    int calls = 0;
    // The client's road: take the lock, check, install the handler, all as one step; and abort
    // while holding it, as the updater does.
    EXPECT_TRUE(finishesWithin([&] {
        std::lock_guard<std::recursive_mutex> lock(state.mutex());
        if (!state.isAborted()) {
            state.setAbortHandler([&] { ++calls; });
        }
        state.abort();
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(state.isAborted());
}

TEST(ProcessingState, AnAbortFromAnotherThreadWaitsForAHolderAndThenBreaksWhatItInstalled)
{
    HttpRequest::ProcessingState state;
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    int calls = 0;
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(state.mutex());
        {
            std::lock_guard<std::mutex> signal(mutex);
            holding = true;
        }
        changed.notify_all();
        // The abort below is already waiting: it must see the handler installed in this step.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(state.isAborted());
        state.setAbortHandler([&] { ++calls; });
    });
    {
        std::unique_lock<std::mutex> wait(mutex);
        changed.wait(wait, [&] { return holding; });
    }
    EXPECT_TRUE(finishesWithin([&] { state.abort(); }));
    holder.join();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(state.isAborted());
}

TEST(HttpEnumerations, EveryValueHasItsNameAndValuesOutsideTheTablesThrow)
{
    using namespace holvex::http;
    EXPECT_EQ(fmt::format("{} {} {} {} {} {}", HttpMethod::Unknown, HttpMethod::Get, HttpMethod::Head, HttpMethod::Post,
                          HttpMethod::Put, HttpMethod::Delete),
              "Unknown Get Head Post Put Delete");
    EXPECT_EQ(fmt::format("{} {}", HttpVersion::Http10, HttpVersion::Http11), "1.0 1.1");
    EXPECT_EQ(fmt::format("{} {} {} {} {}", RequestPriority::WebCache, RequestPriority::Download,
                          RequestPriority::Regular, RequestPriority::HighPriority, RequestPriority::SignIn),
              "WebCache Download Regular HighPriority SignIn");
    EXPECT_EQ(fmt::format("{} {}", ResponseListener::ErrorType::Timeout,
                          ResponseListener::ErrorType::BrokenDueToPauseOrAbort),
              "Timeout BrokenDueToPauseOrAbort");
    EXPECT_EQ(requestErrorTypeName(HttpRequest::ErrorType::RetriesCountReached), "RetriesCountReached");
    EXPECT_EQ(contentEncodingName(ContentEncoding::Deflate), "deflate");
    EXPECT_EQ(schemeName(ServiceEndpoint::Scheme::Wss), "wss");

    const struct {
        std::function<void()> convert;
        std::string expected;
    } outside[] = {
        {[] { httpMethodName(HttpMethod(6)); }, conversionError("HttpMethod", 6)},
        {[] { httpVersionName(HttpVersion(2)); }, conversionError("HttpVersion", 2)},
        {[] { contentEncodingName(ContentEncoding(3)); }, conversionError("ContentEncoding", 3)},
        {[] { requestPriorityName(RequestPriority(-1)); }, conversionError("RequestPriority", -1)},
        {[] { requestErrorTypeName(HttpRequest::ErrorType(5)); }, conversionError("HttpRequest::ErrorType", 5)},
        {[] { listenerErrorTypeName(ResponseListener::ErrorType(8)); }, conversionError("ResponseListener::ErrorType", 8)},
        {[] { schemeName(ServiceEndpoint::Scheme(4)); }, conversionError("ServiceEndpoint::Scheme", 4)},
        {[] { reasonPhrase(HttpStatusCode(306)); }, conversionError("HttpStatusCode", 306)},
    };
    for (const auto& entry : outside) {
        EXPECT_EQ(thrownText(entry.convert), entry.expected);
    }
}

TEST(HttpEnumerations, AcceptEncodingNamesTheAcceptedEncodings)
{
    EXPECT_EQ(holvex::http::acceptEncodingValue(1), "gzip");
    EXPECT_EQ(holvex::http::acceptEncodingValue(2), "deflate");
    EXPECT_EQ(holvex::http::acceptEncodingValue(3), "gzip, deflate");
    EXPECT_EQ(holvex::http::acceptEncodingValue(0), "identity");
}

TEST(HttpStatusCode, FormatsAsNumberPhraseOrBoth)
{
    EXPECT_EQ(fmt::format("{}", HttpStatusCode::NotFound), "404 - Not Found");
    EXPECT_EQ(fmt::format("{}", HttpStatusCode(404)), "404 - Not Found");
    EXPECT_EQ(fmt::format("{:c}", HttpStatusCode::NotFound), "404");
    EXPECT_EQ(fmt::format("{:m}", HttpStatusCode::NotFound), "Not Found");
    EXPECT_EQ(fmt::format("{:f}", HttpStatusCode::NotFound), "404 - Not Found");
    EXPECT_EQ(fmt::format("{}", HttpStatusCode::Uninitialized), "Uninitialized");
    EXPECT_EQ(fmt::format("{:f}", HttpStatusCode::Uninitialized), "-1 - Uninitialized");
    // The programs' own phrases where the public registry differs.
    EXPECT_EQ(fmt::format("{:m}|{:m}|{:m}|{:m}", HttpStatusCode(203), HttpStatusCode(207), HttpStatusCode(300),
                          HttpStatusCode(418)),
              "Non-authoritative Information|Multi Status|Multiple Choice|I'm A Teapot");
    EXPECT_EQ(fmt::format("{:m}|{:m}", HttpStatusCode(226), HttpStatusCode(511)), "IM Used|Network Authentication Required");
    // A code outside the table has a number but no phrase.
    EXPECT_EQ(fmt::format("{:c}", HttpStatusCode(419)), "419");
    EXPECT_EQ(thrownText([] { (void)fmt::format("{}", HttpStatusCode(419)); }), conversionError("HttpStatusCode", 419));
    EXPECT_EQ(thrownText([] { (void)fmt::format(fmt::runtime("{:x}"), HttpStatusCode::Ok); }),
              "invalid format for an HTTP status code");
}

TEST(HttpErrors, CarryTheirTextsAndValues)
{
    const holvex::http::UriError uri("gopher://x", "Failed to determine the correct scheme.");
    EXPECT_EQ(uri.message(), "There is an error within the URI(gopher://x). Failed to determine the correct scheme.");
    EXPECT_EQ(uri.uri(), "gopher://x");

    const holvex::http::HttpResponseError response("partial", std::runtime_error("Timeout"));
    EXPECT_EQ(response.message(), "There is an error reading the HTTP response.");
    EXPECT_EQ(response.rootException(), "Timeout");
    EXPECT_EQ(response.partialBody(), "partial");

    EXPECT_EQ(holvex::http::ResponseFetcherError("users/me", -1).message(), "Failed performing request 'users/me'. Error: -1.");
    const holvex::http::synchronous_request::UnexpectedHttpStatus status("Token refresh failed", 503);
    EXPECT_EQ(status.message(), "Token refresh failed (HTTP 503)");
    EXPECT_EQ(status.status(), 503);
}

} // namespace
