// A failed request: the failure classified into the error type its listener is told, and logged.

#include "online/HttpClient.h"

#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "online/HttpErrors.h"
#include "online/ResponseReading.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <exception>
#include <string>

namespace holvex::http {

namespace {

// Poco counts the elapsed time in microseconds, so the division drops the rest of a millisecond:
// 1999 gives 1.
std::int64_t elapsedMilliseconds(const Poco::Timestamp& start)
{
    return start.elapsed() / 1000;
}

// Maps a stored failure to the listener's error type by rethrowing it and letting the catch
// clauses pick by type. The order matters: HostNotFoundException is a NetException, that is an
// IOException, and all are Poco::Exceptions, so a base class placed earlier would swallow the
// cases after it.
ResponseListener::ErrorType determineResponseErrorType(const std::exception_ptr& failure, bool aborted, bool running)
{
    using ErrorType = ResponseListener::ErrorType;
    try {
        std::rethrow_exception(failure);
    } catch (const internals::BodyReadError& error) {
        // The wrapped cause decides, by recursion. The BodyReadError that deadlineAsCause builds
        // holds a Poco::TimeoutException, so it comes out as Timeout; without a cause the answer
        // is Other.
        return error.cause() ? determineResponseErrorType(error.cause(), aborted, running) : ErrorType::Other;
    } catch (const HttpResponseError&) {
        return ErrorType::Other;
    } catch (const Poco::TimeoutException&) {
        // Neither aborted nor running is looked at here: a time-out stays a time-out even when the
        // request was aborted as well.
        return ErrorType::Timeout;
    } catch (const Poco::Net::HostNotFoundException&) {
        return ErrorType::HostNotFound;
    } catch (const Poco::Net::NetException&) {
        // This differs from the IOException case below only once the client has stopped: an
        // aborted request's network failure still counts as an abort here, while another I/O
        // failure becomes Other.
        return aborted ? ErrorType::BrokenDueToPauseOrAbort : ErrorType::Other;
    } catch (const Poco::IOException&) {
        return running && aborted ? ErrorType::BrokenDueToPauseOrAbort : ErrorType::Other;
    } catch (const Poco::Exception&) {
        return running ? ErrorType::Other : ErrorType::BrokenDueToPauseOrAbort;
    } catch (const std::exception&) {
        return ErrorType::Other;
    } catch (...) {
        logging::logCritical("Failed to find response error mapping.");
        return ErrorType::Other;
    }
}

/// The failure's text for its line. An answer that broke off, timed out or passed its deadline is
/// a failure of the network, told by its message and cause: its stack is the client's own call
/// path, and symbolising it would hold this request thread, and the requests queued behind it,
/// for a tenth of a second and far longer on a busy machine.
std::string describeFailure(const std::exception& exception)
{
    if (const auto* response = dynamic_cast<const HttpResponseError*>(&exception)) {
        // The root exception is added only when there is one, so that the text does not end in a
        // stray space.
        return response->rootException().empty() ? response->message()
                                                 : response->message() + " " + response->rootException();
    }
    return exception.what();
}

} // namespace

// Called from executeRequest's catch clause with the failure deadlineAsCause chose. Each branch
// must set context.error, because logRequestError dereferences it without a check.
void HttpClient::handleFailure(RequestContext& context, const Poco::Timestamp& start, std::exception_ptr failure)
{
    using ErrorType = ResponseListener::ErrorType;
    // Both states are read once, before the failure is sorted, so that an abort or a stop arriving
    // meanwhile cannot make the branches disagree.
    const bool aborted = context.request.processingState->isAborted();
    const bool running = isRunning();
    bool logIt = true;
    try {
        std::rethrow_exception(failure);
    } catch (const HttpResponseError& error) {
        context.error = determineResponseErrorType(failure, aborted, running);
        // What was read before the failure is still handed to the listener. The id is set here
        // because copyResponse, which sets it for a whole answer, is not reached when the read
        // throws.
        context.response.body = error.partialBody();
        context.response.requestId = context.request.id;
    } catch (const Poco::IOException&) {
        // Network exceptions land here too, being IOExceptions. Once the client has stopped, a
        // broken connection is expected: it is reported as Other, even for an aborted request, and
        // is not logged.
        if (!running) {
            context.error = ErrorType::Other;
            logIt = false;
        } else {
            context.error = aborted ? ErrorType::BrokenDueToPauseOrAbort : ErrorType::Other;
        }
    } catch (const Poco::Exception&) {
        if (!running) {
            // The client stopped under the request: nothing it received is worth handing on.
            context.error = ErrorType::BrokenDueToPauseOrAbort;
            context.withResponse = false;
        } else {
            context.error = ErrorType::Other;
        }
    } catch (const std::exception&) {
        // A redirect that followRedirect refuses with a std::runtime_error arrives here and
        // becomes Other.
        context.error = determineResponseErrorType(failure, aborted, running);
    } catch (...) {
        context.error = determineResponseErrorType(failure, aborted, running);
    }
    if (logIt) {
        logRequestError(context, start, failure);
    }
}

// Writes one line for the failure. A pause or abort is information, anything else an error while
// the client runs and a warning once it has stopped. The time counts from the first attempt, since
// executeRequest passes the same start on through its redirects.
void HttpClient::logRequestError(const RequestContext& context, const Poco::Timestamp& start,
                                 std::exception_ptr failure)
{
    const auto error = *context.error;
    const std::uint64_t requestId = context.request.id;
    const std::int64_t elapsed = elapsedMilliseconds(start);
    const std::string url = context.logUrl;
    try {
        std::rethrow_exception(failure);
    } catch (const Poco::Exception& exception) {
        if (error == ResponseListener::ErrorType::BrokenDueToPauseOrAbort) {
            logging::logInformation(
                "Network exception occurred while aborting/pausing a request (requestId: {}), url: {}, after: {} ms. {}",
                requestId, url, elapsed, logging::outsideText(exception.displayText()));
            return;
        }
        // The text is built at run time for the optional ending, which adds no placeholder, so the
        // same arguments fit both forms.
        std::string format = "An error occurred, {}, while performing request (requestId: {}) for URL '{}' after {} ms.";
        if (exception.code() == 10013) {
            format += " Firewall suspected.";
        }
        if (isRunning()) {
            logging::logError(exception, format, error, requestId, url, elapsed);
        } else {
            logging::logWarning(exception, format, error, requestId, url, elapsed);
        }
    } catch (const std::exception& exception) {
        // The message may quote what a server sent, such as the target of a refused redirect, so
        // it goes through outsideText before it is logged.
        const std::string text = logging::outsideText(describeFailure(exception));
        if (error == ResponseListener::ErrorType::BrokenDueToPauseOrAbort) {
            logging::logInformation(
                "Network exception occurred while aborting/pausing a request (requestId: {}), url: {}, after: {} ms. {}",
                requestId, url, elapsed, text);
            return;
        }
        const char* format = "An error occurred, {}, while performing request (requestId: {}) for URL '{}' after {} ms. {}";
        if (isRunning()) {
            logging::logError(format, error, requestId, url, elapsed, text);
        } else {
            logging::logWarning(format, error, requestId, url, elapsed, text);
        }
    } catch (...) {
        logging::logError("An error occurred, {}, while performing request (requestId: {}) for URL '{}' after {} ms.",
                          error, requestId, url, elapsed);
    }
}

} // namespace holvex::http
