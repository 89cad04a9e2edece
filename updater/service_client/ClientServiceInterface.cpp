/*
 * Turns calls for privileged work into request/response exchanges with the client service. An
 * operation builds an Exchange, with one function that sends the request and one that judges the
 * reply, and hands it to sendAndReceive(), which connects, sends and passes the socket to
 * receiveResponse(). Both methods count down the same attempts field, so reads that time out and
 * failed rounds draw on one budget. Results beyond true or false reach the operation's locals
 * through reference captures, which works because the exchange blocks. Some operations start the
 * service first; the others leave that to the failure hook.
 */
#include "updater/service_client/ClientServiceInterface.h"

#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "oslayer/processes/CommandLine.h"
#include "updater/protocol/GenericQuvPbReader.h"
#include "updater/protocol/HeaderCode.h"
#include "updater/service_client/ClientRequests.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <cstdlib>
#include <mutex>
#include <random>

namespace holvex::service_message_interchange {
namespace {

using process_launching::Pid;
using quv::protocols::pb::Header;
using service_library::ServiceRunProcessResult;
constexpr std::int32_t codeOk = 200;
constexpr std::int32_t codeUnauthorized = 401;

/// Fresh, never-zero sequence numbers, one generator per exchange.
class SequenceNumberGenerator {
public:
    SequenceNumberGenerator()
    {
        // Static, so all generators in all threads share this mutex and seed one after the other;
        // the engine itself belongs to one generator and needs no lock.
        static std::mutex seedingMutex;
        std::lock_guard<std::mutex> lock(seedingMutex);
        std::random_device device;
        engine_.seed(device());
    }
    std::uint32_t next() { return distribution_(engine_); }

private:
    std::mt19937_64 engine_;
    // Both bounds are included: 1 keeps zero out, and 4294967295 is the largest 32-bit value. The
    // numbers are random, not counted up, so a repeat is unlikely but possible.
    std::uniform_int_distribution<std::uint32_t> distribution_{1, 4294967295u};
};

const char* outcome(std::int32_t code)
{
    return code == codeOk ? "succeeded" : "failed";
}

// Cuts blanks at both ends only; those inside stay. For "\t a b \n" first is 2 and last is 4, so
// three characters remain: "a b". A text of blanks alone gives an empty string.
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

// Splits the arguments off by looking for the executable's path inside the command line. With the
// path C:\a\app.exe (12 characters) and the command line "C:\a\app.exe" -q, quotes included, found
// is 1 and rest is 13; the closing quote there is skipped and -q remains.
process_launching::ProcessInfo toProcessInfo(const client_service::ProcessInfo& entry)
{
    process_launching::ProcessInfo info;
    info.pid = Pid(entry.pid());
    info.executablePath = trimmed(entry.executable());
    const std::string& commandLine = entry.command_line();
    // An empty path would match at position 0, and a command line that opens with a quote would
    // then lose that quote; npos sends it to the other branch instead.
    const auto found = info.executablePath.empty() ? std::string::npos : commandLine.find(info.executablePath);
    if (found != std::string::npos) {
        std::size_t rest = found + info.executablePath.size();
        if (rest < commandLine.size() && commandLine[rest] == '"') {
            ++rest;
        }
        info.arguments = trimmed(commandLine.substr(rest));
    } else {
        // The path does not occur in the command line, for instance because the program was
        // started by a relative name or in other letter case: the whole line is kept as arguments,
        // program name included.
        info.arguments = trimmed(commandLine);
    }
    info.processFlag = entry.process_flag();
    return info;
}

/// Whether the program's text reads as exactly one word of a command line and leaves no quote open.
bool isOneWord(const std::string& text)
{
    // The splitter drops blanks at a word's ends: such a text must be quoted to come back whole.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (text.empty() || blank(text.front()) || blank(text.back())) {
        return false;
    }
    // The added word x is a probe. A bare C:\a b.exe splits into three words and fails, while the
    // same path in quotes gives two and passes. An open quote swallows the probe: "a leaves one
    // word.
    const auto words = oslayer::commandLineToArgv(text + " x");
    // The count alone is not enough: for the text "a" "b the split also gives two words, but the
    // last is then b x, which shows the open quote.
    return words && words->size() == 2u && words->back() == "x";
}

} // namespace

std::uint16_t clientServicePort()
{
    if (const char* text = std::getenv(clientServicePortVariable)) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 10);
        // Rejects an empty text (end stays at its start), trailing characters as in 80x, and
        // numbers outside the port range, including the maximum strtoul returns on overflow. The
        // minus sign needs its own test because strtoul wraps negative numbers: with a 32-bit
        // unsigned long, -4294967295 would read as 1.
        if (end != text && *end == '\0' && value >= 1 && value <= 65535 && text[0] != '-') {
            return static_cast<std::uint16_t>(value);
        }
    }
    return defaultClientServicePort;
}

// An empty list gives an empty text. The loop leaves a blank after the last argument too, so a
// reader of the result has to accept a trailing blank.
std::string joinProcessArguments(const process_launching::ProcessArguments& arguments)
{
    std::string text;
    bool first = true;
    for (const auto& argument : arguments) {
        // The program may come quoted already; every other argument is a value to hand over whole,
        // its own quotes and backslashes included.
        if (first) {
            text += isOneWord(argument.text) ? argument.text : oslayer::quoteProgram(argument.text);
        } else {
            text += oslayer::quoteArgument(argument.text);
        }
        text += ' ';
        first = false;
    }
    return text;
}

std::chrono::milliseconds receiveTimeoutAsGiven(std::chrono::seconds operationTimeout)
{
    // The conversion from seconds to milliseconds is implicit and loses nothing: 60 s become 60000
    // ms.
    return operationTimeout;
}

// The controller takes its timing from settings_, not from the parameter, which has been moved
// from by then. This needs settings_ to stay declared before controller, since members are
// initialised in declaration order. The two empty strings select the controller's default name and
// description.
ClientServiceInterface::ClientServiceInterface(ClientServiceSettings settings)
    : settings_(std::move(settings)), controller("", "", settings_.controllerTiming)
{
}

ClientServiceInterface::ConnectionSettings ClientServiceInterface::connection(std::int64_t connectTimeoutMilliseconds) const
{
    return {settings_.port, connectTimeoutMilliseconds};
}

// Fills in what the operations have in common; the caller still has to set send and receive before
// the exchange runs, because calling an empty std::function throws.
ClientServiceInterface::Exchange ClientServiceInterface::exchange(std::uint8_t attempts, std::uint32_t requestType,
                                                                  std::int64_t retryDelayMilliseconds,
                                                                  std::int64_t receiveTimeoutSeconds)
{
    Exchange result;
    result.attempts = attempts;
    // Captures this, which is sound as long as the Exchange is used up within the member call that
    // made it. The result of start() is ignored here: if the service stays down, the next connect
    // fails and uses up an attempt.
    result.failureHook = [this] { controller.start(); };
    result.retryDelayMilliseconds = retryDelayMilliseconds;
    result.receiveTimeoutSeconds = receiveTimeoutSeconds;
    // A reply's type is its request's type plus one; receiveResponse() turns away all other types,
    // so new message types have to be numbered in such pairs.
    result.responseType = requestType + 1;
    return result;
}

// Runs rounds of connect, send and receive until receive accepts a reply or the attempts are used
// up. The Exchange comes by value, so the countdown works on this call's own copy;
// receiveResponse() gets that copy by reference and may lower it further, even to zero.
bool ClientServiceInterface::sendAndReceive(const ConnectionSettings& connection, Exchange exchange)
{
    SequenceNumberGenerator generator;
    const auto delay = std::chrono::milliseconds(exchange.retryDelayMilliseconds);
    while (exchange.attempts != 0) {
        try {
            Poco::Net::StreamSocket socket;
            // Poco::Timespan counts microseconds, hence the factor: the usual 1500 ms become
            // 1500000.
            socket.connect(Poco::Net::SocketAddress("127.0.0.1", connection.port),
                           Poco::Timespan(connection.connectTimeoutMilliseconds * 1000));
            // Drawn anew in each round, so a late reply to an earlier round that carries its
            // number can be told from the answer to this one.
            const std::uint32_t sequenceNumber = generator.next();
            ClientProtocolWriter writer(socket, settings_.keySource);
            // Turns off the delay TCP uses to gather small writes, so that a short request leaves
            // at once.
            socket.setNoDelay(true);
            socket.setKeepAlive(true);
            // A send that reports false costs one attempt and is repeated at once, without the
            // delay and without the failure hook; only exceptions reach the hook.
            if (!exchange.send(writer, sequenceNumber)) {
                socket.close();
                --exchange.attempts;
                continue;
            }
            logging::logInformation("Request sent [Sequence Number: {}], waiting for response...", sequenceNumber);
            if (receiveResponse(socket, exchange, sequenceNumber)) {
                socket.close();
                return true;
            }
            socket.close();
            // Zero here means that receiveResponse() forbade another send after an unexpected
            // reply. Leaving now also spares the caller a useless delay.
            if (exchange.attempts == 0) {
                break;
            }
            settings_.sleep(delay);
            if (exchange.attempts != 0) {
                --exchange.attempts;
            }
        } catch (const std::exception& error) {
            const std::string text = error.what();
            // The hook runs before the sleep, so that a service it starts has the delay to come up
            // before the next connect. It also runs when no attempt is left, which can help the
            // caller's next operation.
            if (exchange.failureHook) {
                exchange.failureHook();
            }
            // The counter is already zero when receiveResponse() used up the last attempt before
            // it threw; lowering the unsigned value again would wrap it to 255 and start a long
            // new series.
            if (exchange.attempts > 0) {
                logging::logWarning("Exception during sending request to service: {}", text);
                settings_.sleep(delay);
                --exchange.attempts;
            } else {
                logging::logError("Sending data to service failed: {}", text);
                break;
            }
        }
    }
    logging::logError("Sending data to service failed, aborting");
    return false;
}

// Reads until a whole packet, a fatal status or the end of the budget. True ends the exchange,
// false asks for another round unless attempts was set to zero, and a throw goes to the catch in
// sendAndReceive(), which also runs the failure hook.
bool ClientServiceInterface::receiveResponse(Poco::Net::StreamSocket& socket, Exchange& exchange,
                                             std::uint32_t sequenceNumber)
{
    internals::GenericQuvPbReader reader(socket);
    const std::chrono::milliseconds timeout =
        settings_.receiveTimeout ? settings_.receiveTimeout(std::chrono::seconds(exchange.receiveTimeoutSeconds))
                                 : receiveTimeoutAsGiven(std::chrono::seconds(exchange.receiveTimeoutSeconds));
    for (;;) {
        Header header;
        std::vector<std::uint8_t> body;
        const internals::ReadStatus status = reader.readWholePacket(header, body, timeout);
        if (status == internals::ReadStatus::Packet) {
            // A reply of another type, or to another request, is not this request's answer.
            if (header.type() != exchange.responseType || (header.has_rseq() && header.rseq() != sequenceNumber)) {
                logging::logWarning("Unexpected reply of type {} to request [Sequence Number: {}]", header.type(),
                                    sequenceNumber);
                if (!exchange.sentAgainAfterAnyReply) {
                    // Zero is the signal to sendAndReceive() not to send again. Returning false
                    // alone would lead to another round, and for a start that could launch the
                    // process twice.
                    exchange.attempts = 0;
                }
                return false;
            }
            return exchange.receive(header, body, replyCode(header));
        }
        // Part of a packet costs no attempt; the loop reads on with the full time-out again.
        if (status == internals::ReadStatus::Incomplete) {
            continue;
        }
        bool failedForGood = false;
        // After these two statuses the connection is of no more use, so the round ends even with
        // attempts left. The attempt is counted here and again in the catch of sendAndReceive():
        // 10 goes to 9 and then to 8, so a service that keeps disconnecting sees five requests,
        // not ten.
        if (status == internals::ReadStatus::ParseError || status == internals::ReadStatus::Disconnected) {
            logging::logWarning("Unrecoverable error for request [Sequence Number: {}]", sequenceNumber);
            failedForGood = true;
        }
        // Any other status, such as a time-out, costs an attempt but keeps the connection, and the
        // request is not sent again. With 10 attempts and a time-out of 1 s, a silent service gets
        // one request and about ten seconds to answer it.
        if (exchange.attempts > 0) {
            --exchange.attempts;
        }
        if (failedForGood || exchange.attempts == 0) {
            throw error_handling::TracedError("Reading response for request [Sequence Number: " +
                                              std::to_string(sequenceNumber) + "] failed!");
        }
    }
}

// Appends to processes and does not clear it, so entries the caller already had stay. Entries are
// added only after the reply has parsed, and that reply ends the exchange, so retries add no
// duplicates. On failure the vector is unchanged.
bool ClientServiceInterface::queryProcessesInfo(const std::vector<Pid>& pids,
                                                std::vector<process_launching::ProcessInfo>& processes)
{
    if (!controller.start()) {
        logging::logWarning("Could not start '{}' while requesting service to query process information",
                            controller.name());
        return false;
    }
    logging::logInformation("Preparing service to query process information for {} processes.", pids.size());
    Exchange ex = exchange(10, client_service::QUERY_PROCESSES_INFO_REQUEST);
    // Replaces the hook set by exchange(), so it has to start the service itself besides logging.
    ex.failureHook = [this] {
        logging::logWarning("Error while sending or receiving query process information messages. Retrying if possible.");
        controller.start();
    };
    ex.send = [&](ClientProtocolWriter& writer, std::uint32_t sequenceNumber) {
        logging::logInformation("Requesting data for query process information.");
        std::vector<std::uint32_t> values;
        for (const auto pid : pids) {
            values.push_back(pid.value());
        }
        return sendQueryProcessesInfoRequest(writer, sequenceNumber, values);
    };
    ex.receive = [&](const Header& header, const std::vector<std::uint8_t>& body, std::int32_t code) {
        logging::logInformation("Received data for query process information.");
        client_service::QueryProcessesInfoResponse response;
        // An error reply is no empty answer.
        if (code != codeOk || !parseQueryProcessesInfoResponse(body, header, response, settings_.keySource)) {
            return false;
        }
        for (const auto& entry : response.processes()) {
            processes.push_back(toProcessInfo(entry));
        }
        return true;
    };
    return sendAndReceive(connection(), std::move(ex));
}

// Writes pid only on Success; with another result it keeps the caller's value. The result starts
// as Failure and so covers the case in which no usable reply arrives at all.
ServiceRunProcessResult ClientServiceInterface::runProcess(const std::string& executablePath,
                                                           const process_launching::ProcessArguments& arguments,
                                                           const std::string& workingDirectory, bool elevated,
                                                           Pid& pid, bool allowSystemImpersonation)
{
    logging::logInformation("Requesting service to run process: {}, with arguments: {}.", executablePath,
                            process_launching::toString(arguments));
    if (!controller.start()) {
        logging::logWarning("Could not start {} while requesting service to run external process", controller.name());
        return ServiceRunProcessResult::Failure;
    }
    logging::logInformation("Requesting service to run process");
    // Joined once, before the exchange, so that each round sends the same command line.
    const std::string argumentText = joinProcessArguments(arguments);
    ServiceRunProcessResult result = ServiceRunProcessResult::Failure;
    Exchange ex = exchange(30, client_service::LAUNCH_ELEVATED_REQUEST);
    ex.sentAgainAfterAnyReply = false;
    ex.send = [&](ClientProtocolWriter& writer, std::uint32_t sequenceNumber) {
        return sendLaunchElevatedRequest(writer, sequenceNumber, executablePath, argumentText, workingDirectory,
                                         elevated, allowSystemImpersonation);
    };
    ex.receive = [&](const Header& header, const std::vector<std::uint8_t>& body, std::int32_t code) {
        logging::logInformation("Sending data for run process request to service complete");
        if (code == codeOk) {
            client_service::LaunchElevatedResponse response;
            if (parseLaunchElevatedResponse(body, header, response, settings_.keySource)) {
                pid = Pid(response.pid());
                result = ServiceRunProcessResult::Success;
                return true;
            }
            // The service has started the process already: asking again would start it twice.
            result = ServiceRunProcessResult::Failure;
            return true;
        }
        // False lets the request go out again after the delay, so an error reply is not final: a
        // later round may still succeed, and otherwise the outcome of the last reply judged here
        // is returned. A code of 401 in the last one gives Unauthorized.
        result = code == codeUnauthorized ? ServiceRunProcessResult::Unauthorized : ServiceRunProcessResult::Failure;
        return false;
    };
    // The return value is not needed: result already holds the outcome, whichever way the exchange
    // ended.
    sendAndReceive(connection(), std::move(ex));
    return result;
}

// The result stays unset both when the exchange fails and when a good reply carries no exit code,
// so a caller cannot tell these apart.
fundamentals::Optional<std::int32_t> ClientServiceInterface::waitForExit(Pid pid)
{
    fundamentals::Optional<std::int32_t> result;
    // One read waits 60 s and each silent one costs an attempt, so a single request can wait about
    // ten minutes for the process to end. The 60000 ms are the pause before the request is sent
    // again after a failed round.
    Exchange ex = exchange(10, client_service::WAIT_FOR_EXIT_REQUEST, 60000, 60);
    ex.send = [&](ClientProtocolWriter& writer, std::uint32_t sequenceNumber) {
        return sendWaitForExitRequest(writer, sequenceNumber, pid.value());
    };
    ex.receive = [&](const Header& header, const std::vector<std::uint8_t>& body, std::int32_t code) {
        logging::logInformation("Received wait for exit response.");
        const auto response = parseWaitForExitResponse(body, header, settings_.keySource);
        if (!response) {
            return false;
        }
        logging::logInformation("Sending data for the wait for exit request to client service {}.", outcome(code));
        if (code != codeOk) {
            return false;
        }
        if (response->has_exit_code()) {
            result = fundamentals::Optional<std::int32_t>(response->exit_code());
        }
        return true;
    };
    sendAndReceive(connection(), std::move(ex));
    return result;
}

// A reply that does not parse or reports no success counts as a failed round, so the request is
// repeated until the service reports success or the attempts run out. The reply code is not looked
// at; the success field decides.
bool ClientServiceInterface::killProcess(Pid pid)
{
    logging::logInformation("Requesting service to kill process '{}'.", pid.value());
    Exchange ex = exchange(10, client_service::KILL_PROCESS_REQUEST);
    ex.send = [&](ClientProtocolWriter& writer, std::uint32_t sequenceNumber) {
        return sendKillProcessRequest(writer, sequenceNumber, pid.value());
    };
    ex.receive = [&](const Header& header, const std::vector<std::uint8_t>& body, std::int32_t) {
        logging::logInformation("Received kill process response.");
        const auto response = parseKillProcessResponse(body, header, settings_.keySource);
        return response && response->success();
    };
    return sendAndReceive(connection(), std::move(ex));
}

bool ClientServiceInterface::fixDirectoryPrivileges(const std::string& directory)
{
    logging::logInformation("Requesting service to fix privileges for directory {}", directory);
    // A service that cannot be started ends the operation here, before a connection is tried.
    if (!controller.start()) {
        logging::logWarning("Could not start {} while requesting service to fix privileges", controller.name());
        return false;
    }
    Exchange ex = exchange(30, client_service::FIX_DIRECTORY_PRIVILEGES_REQUEST);
    ex.send = [&](ClientProtocolWriter& writer, std::uint32_t sequenceNumber) {
        return sendFixDirectoryPrivilegesRequest(writer, sequenceNumber, directory);
    };
    ex.receive = [](const Header&, const std::vector<std::uint8_t>&, std::int32_t) {
        logging::logInformation("Sending data for fix privileges request to service complete");
        return true;
    };
    return sendAndReceive(connection(), std::move(ex));
}

bool ClientServiceInterface::createDirectory(const std::string& directory)
{
    if (!controller.start()) {
        logging::logWarning("Could not start {} while requesting service to create directory {}", controller.name(),
                            directory);
        return false;
    }
    logging::logInformation("Requesting service to create directory {}", directory);
    Exchange ex = exchange(10, client_service::CREATE_DIRECTORY_REQUEST);
    ex.send = [&](ClientProtocolWriter& writer, std::uint32_t sequenceNumber) {
        return sendCreateDirectoryRequest(writer, sequenceNumber, directory);
    };
    ex.receive = [](const Header&, const std::vector<std::uint8_t>&, std::int32_t code) {
        // Any code but 200 leads to another round after the delay, so a lasting error logs this
        // warning once per reply before the method returns false.
        if (code != codeOk) {
            logging::logWarning("Directory creation by service failed - response code {}", code);
            return false;
        }
        logging::logInformation("Sending data for create directory request to service complete");
        return true;
    };
    return sendAndReceive(connection(), std::move(ex));
}

// The exchange and the deletion succeed separately: a reply that parses ends the exchange even if
// it reports that the deletion failed, and that answer is returned without a retry. Only an
// unreadable or missing reply is tried again.
bool ClientServiceInterface::deleteService(const std::string& name)
{
    if (!controller.start()) {
        logging::logWarning("Could not start '{}' while requesting service to delete a service.", controller.name());
        return false;
    }
    bool result = false;
    Exchange ex = exchange(10, client_service::DELETE_SERVICE_REQUEST);
    ex.send = [&](ClientProtocolWriter& writer, std::uint32_t sequenceNumber) {
        return sendDeleteServiceRequest(writer, sequenceNumber, name);
    };
    ex.receive = [&](const Header& header, const std::vector<std::uint8_t>& body, std::int32_t) {
        logging::logInformation("Received service deletion status.");
        client_service::DeleteServiceResponse response;
        if (!parseDeleteServiceResponse(body, header, response, settings_.keySource)) {
            logging::logError("Failed to parse delete service response.");
            return false;
        }
        result = response.success();
        return true;
    };
    if (!sendAndReceive(connection(), std::move(ex))) {
        logging::logError("Failed to send delete service request.");
    }
    return result;
}

// Gives the service's own verdict when it is one of the known values, and Failure when no usable
// reply arrives. A known value ends the exchange whatever it says, so a negative verdict is not
// retried.
MoveAndVerifyResult ClientServiceInterface::moveAndVerifyGlobalDependency(const std::string& source,
                                                                          const std::string& target,
                                                                          const std::string& signature)
{
    logging::logInformation("Requesting service to move and verify global dependency '{}' and its files.", source);
    MoveAndVerifyResult result = MoveAndVerifyResult::Failure;
    Exchange ex = exchange(10, client_service::MOVE_AND_VERIFY_GLOBAL_DEPENDENCY_REQUEST);
    ex.send = [&](ClientProtocolWriter& writer, std::uint32_t sequenceNumber) {
        return sendMoveAndVerifyGlobalDependencyRequest(writer, sequenceNumber, source, target, signature);
    };
    ex.receive = [&](const Header& header, const std::vector<std::uint8_t>& body, std::int32_t) {
        logging::logInformation("Received move and verify global dependency response.");
        const auto response = parseMoveAndVerifyGlobalDependencyResponse(body, header, settings_.keySource);
        if (!response) {
            result = MoveAndVerifyResult::Failure;
            return false;
        }
        const int value = response->result();
        // Guards the cast below: only 0, 1 and 2 are converted to the enum. A 3, for example, is
        // logged, counted as Failure and asked for again while attempts remain.
        if (value < 0 || value > 2) {
            logging::logWarning("Unrecognized MoveAndVerifyGlobalDependency result: {}. Assuming failure.", value);
            result = MoveAndVerifyResult::Failure;
            return false;
        }
        result = static_cast<MoveAndVerifyResult>(value);
        return true;
    };
    sendAndReceive(connection(), std::move(ex));
    return result;
}

// The format text in line needs one placeholder, which outcome() fills. Only the pointer is
// captured, so the text must live until the exchange ends; the callers pass string literals.
bool ClientServiceInterface::codeOnly(std::uint32_t requestType, const char* line,
                                      std::function<bool(ClientProtocolWriter&, std::uint32_t)> send)
{
    Exchange ex = exchange(10, requestType);
    ex.send = std::move(send);
    ex.receive = [line](const Header&, const std::vector<std::uint8_t>&, std::int32_t code) {
        logging::logInformation(line, outcome(code));
        return code == codeOk;
    };
    return sendAndReceive(connection(), std::move(ex));
}

bool ClientServiceInterface::setUpHolvexFilesAndDirectories()
{
    // A single attempt with up to 120 s for the reply, so this long task is not requested twice.
    // If the connect fails, the hook starts the service but the counter then drops from 1 to 0:
    // the method returns false, and the caller has to call again to reach the started service.
    Exchange ex = exchange(1, client_service::SET_UP_HOLVEX_FILES_AND_DIRECTORIES_REQUEST, 0, 120);
    ex.send = [](ClientProtocolWriter& writer, std::uint32_t sequenceNumber) {
        return sendSetUpHolvexFilesAndDirectoriesRequest(writer, sequenceNumber);
    };
    ex.receive = [](const Header&, const std::vector<std::uint8_t>&, std::int32_t code) {
        logging::logInformation("Sending data for the set up directories request to client service {}.", outcome(code));
        return code == codeOk;
    };
    return sendAndReceive(connection(1000), std::move(ex));
}

// The lambda holds lockFiles by reference, which is enough because codeOnly() returns only after
// the last round.
bool ClientServiceInterface::deleteLockFiles(const std::vector<std::string>& lockFiles)
{
    return codeOnly(client_service::DELETE_LOCK_FILES_REQUEST,
                    "Sending data for the delete lock file request to Client Service {}.",
                    [&](ClientProtocolWriter& writer, std::uint32_t sequenceNumber) {
                        return sendDeleteLockFilesRequest(writer, sequenceNumber, lockFiles);
                    });
}

bool ClientServiceInterface::deleteStaleLockFiles()
{
    return codeOnly(client_service::DELETE_STALE_LOCK_FILES_REQUEST,
                    "Sending data for the delete stale lock file request to Client Service {}.",
                    &sendDeleteStaleLockFilesRequest);
}

// An empty set can mean a failed exchange or a reply without paths; the two look the same to the
// caller. Paths that the reply repeats are stored once.
std::set<file_system::Path> ClientServiceInterface::removeCompatibilityFlags()
{
    std::set<file_system::Path> result;
    Exchange ex = exchange(10, client_service::REMOVE_COMPATIBILITY_FLAGS_REQUEST, 1000, 60);
    ex.send = &sendRemoveCompatibilityFlagsRequest;
    ex.receive = [&](const Header& header, const std::vector<std::uint8_t>& body, std::int32_t code) {
        logging::logInformation("Received remove compatibility flags response.");
        const auto response = parseRemoveCompatibilityFlagsResponse(body, header, settings_.keySource);
        if (!response) {
            return false;
        }
        logging::logInformation("Sending data for the remove compatibility flags request to client service {}.",
                                outcome(code));
        if (code != codeOk) {
            return false;
        }
        for (const auto& path : response->paths()) {
            result.insert(file_system::Path(path));
        }
        return true;
    };
    sendAndReceive(connection(), std::move(ex));
    return result;
}

// Needs no start of its own: if the service is down, the first connect throws, the hook from
// exchange() starts it, and a later round can succeed. Only code 200 gives true.
bool ClientServiceInterface::updateVersionInRegistry()
{
    return codeOnly(client_service::UPDATE_VERSION_IN_REGISTRY_REQUEST,
                    "Sending data for the update version in registry request to client service {}.",
                    &sendUpdateVersionInRegistryRequest);
}

bool ClientServiceInterface::writeVulkanRegistryKeys()
{
    return codeOnly(client_service::WRITE_VULKAN_REGISTRY_KEYS_REQUEST,
                    "Sending data for the write vulkan registry keys request to client service {}.",
                    &sendWriteVulkanRegistryKeysRequest);
}

} // namespace holvex::service_message_interchange
