// orv-fake-client-service: a loopback stand-in for the privileged client service.
//
//   orv-fake-client-service --port <n> [--key <pem>] [--record <file>] [--script <file>]
//                           [--ready-file <file>] [--connections single|persistent]
//
// Each connection carries one framed client-service request and gets one reply; with
// "--connections persistent" (the communication service's way) a connection carries requests until
// the client closes it, each answered in turn, and the script is used request by request. The
// reply has the request's sort; requests of a sort other than the client service's are answered
// with 200 and no body. The request's HMAC
// is checked with the shared key (the machine's setting, or --key); a mismatch is answered 401. In
// its real mode the service starts processes from the request's command line (split by Windows'
// rules), waits for them, ends them, creates folders and answers everything else with 200. The
// script (one behaviour a line, "<behaviour> [*<count>]", used connection by connection before the
// real mode takes over) makes it misbehave:
//   real                 handle as above
//   close                accept and close without reading (persistent: read the request, then close)
//   silent               read the request and never answer (until the client closes; persistent:
//                        read on)
//   delay <ms>           wait, then handle as real
//   split                handle as real, writing the reply one byte at a time
//   stall <ms>           handle as real, writing the reply's first three bytes, then the rest
//                        after that wait
//   badhmac              handle as real, signing the reply with a wrong code
//   code <n>             answer with that code (and, for a launch, pid 0) without doing anything
//   pid <n>              answer a launch with code 200 and that pid without starting anything
//   unknown              handle as real, answering with a reply of type 999
//   otherrseq            handle as real, answering as if to the request with the next oseq
// Without a connection for a minute it ends.
// The record gets one line per request: "<type> <oseq> <hmac ok|bad> <behaviour>[ <details>]".

#include "oslayer/processes/CommandLine.h"
#include "oslayer/Handles.h"
#include "oslayer/processes/Processes.h"
#include "updater/protocol/ClientProtocolWriter.h"
#include "updater/protocol/GenericQuvPbReader.h"
#include "updater/protocol/MessageAuthentication.h"
#include "updater/protocol/SharedServiceKey.h"
#include "updater/protocol/proto/holvex_client_service.pb.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace pb = quv::protocols::pb;
namespace cs = holvex::protocols::client_service;
using holvex::fundamentals::Optional;
using holvex::security::RsaKey;
using holvex::service_message_interchange::ClientProtocolWriter;

constexpr long idleLimitSeconds = 60;

struct Options {
    std::uint16_t port = 0;
    std::string keyFile;
    std::string recordFile;
    std::string scriptFile;
    std::string readyFile;
    bool persistent = false;
};

std::mutex stateMutex;
std::vector<std::string> script; // one behaviour per connection, front first
std::map<std::uint32_t, oslayer::Handle> processes;
Options options;

Optional<RsaKey> loadKey()
{
    return options.keyFile.empty() ? holvex::service_message_interchange::loadSharedServiceKey()
                                   : holvex::service_message_interchange::loadSharedServiceKeyFrom(options.keyFile);
}

void record(const std::string& line)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!options.recordFile.empty()) {
        std::ofstream(options.recordFile, std::ios::app) << line << '\n';
    }
}

std::string nextBehaviour()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    if (script.empty()) {
        return "real";
    }
    std::string behaviour = script.front();
    script.erase(script.begin());
    return behaviour;
}

void loadScript(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        std::size_t count = 1;
        const auto star = line.find(" *");
        if (star != std::string::npos) {
            count = std::stoul(line.substr(star + 2));
            line.erase(star);
        }
        script.insert(script.end(), count, line);
    }
}

/// Sends the reply: the response type, rseq = the request's oseq, the code, the body signed.
void sendReply(Poco::Net::StreamSocket& socket, const pb::Header& request, std::uint32_t type, std::int32_t code,
               const std::string& body, bool badHmac, bool split, std::chrono::milliseconds stall)
{
    Optional<RsaKey> key = loadKey();
    pb::Header header;
    header.set_sort(request.sort());
    header.set_type(type);
    header.set_size(static_cast<std::uint32_t>(body.size()));
    if (request.has_oseq()) {
        header.set_rseq(request.oseq());
    }
    header.set_code(static_cast<pb::Header_Code>(code));
    if (key) {
        holvex::service_message_interchange::signHeader(badHmac ? body + "x" : body, *key, header);
    }
    const std::string packet = holvex::service_message_interchange::framePacket(header, body);
    if (stall.count() > 0) {
        socket.sendBytes(packet.data(), 3);
        std::this_thread::sleep_for(stall);
        socket.sendBytes(packet.data() + 3, static_cast<int>(packet.size() - 3));
    } else if (split) {
        for (char byte : packet) {
            socket.sendBytes(&byte, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        socket.sendBytes(packet.data(), static_cast<int>(packet.size()));
    }
}

template <typename Message>
bool parse(const std::vector<std::uint8_t>& body, Message& message)
{
    return message.ParseFromArray(body.data(), static_cast<int>(body.size()));
}

/// Carries out a request for real: the reply's code and body.
std::pair<std::int32_t, std::string> handle(const pb::Header& header, const std::vector<std::uint8_t>& body,
                                            std::string& details)
{
    std::string out;
    switch (header.type()) {
    case cs::LAUNCH_ELEVATED_REQUEST: {
        cs::LaunchElevatedRequest request;
        if (!parse(body, request)) {
            return {400, {}};
        }
        details = "arguments=" + request.arguments();
        oslayer::ProcessInformation started;
        if (!oslayer::createProcess(request.executable_path(), request.arguments(), request.working_directory(),
                                    started)) {
            return {500, {}};
        }
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            processes[started.processId] = started.process;
        }
        cs::LaunchElevatedResponse response;
        response.set_pid(started.processId);
        response.SerializeToString(&out);
        return {200, out};
    }
    case cs::WAIT_FOR_EXIT_REQUEST: {
        cs::WaitForExitRequest request;
        oslayer::Handle process = oslayer::NULL_HANDLE;
        if (parse(body, request)) {
            std::lock_guard<std::mutex> lock(stateMutex);
            const auto found = processes.find(request.pid());
            process = found == processes.end() ? oslayer::NULL_HANDLE : found->second;
        }
        cs::WaitForExitResponse response;
        std::uint32_t exitCode = 0;
        if (process != oslayer::NULL_HANDLE && oslayer::waitForSingleObject(process, oslayer::INFINITE) == 0 &&
            oslayer::getExitCodeProcess(process, exitCode)) {
            response.set_exit_code(static_cast<std::int32_t>(exitCode));
        }
        response.SerializeToString(&out);
        return {process == oslayer::NULL_HANDLE ? 404 : 200, out};
    }
    case cs::KILL_PROCESS_REQUEST: {
        cs::KillProcessRequest request;
        bool success = false;
        if (parse(body, request)) {
            std::lock_guard<std::mutex> lock(stateMutex);
            const auto found = processes.find(request.pid());
            success = found != processes.end() && oslayer::terminateProcess(found->second, 1);
        }
        cs::KillProcessResponse response;
        response.set_success(success);
        response.SerializeToString(&out);
        return {200, out};
    }
    case cs::CREATE_DIRECTORY_REQUEST: {
        cs::CreateDirectoryRequest request;
        std::error_code error;
        if (!parse(body, request)) {
            return {400, {}};
        }
        std::filesystem::create_directories(request.directory_path(), error);
        return {error ? 500 : 200, {}};
    }
    case cs::QUERY_PROCESSES_INFO_REQUEST: {
        cs::QueryProcessesInfoRequest request;
        cs::QueryProcessesInfoResponse response;
        if (parse(body, request)) {
            for (const auto pid : request.pids()) {
                std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
                std::string commandLine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (commandLine.empty()) {
                    continue;
                }
                std::vector<std::string> argv;
                std::istringstream words(commandLine);
                for (std::string word; std::getline(words, word, '\0');) {
                    argv.push_back(word);
                }
                auto* entry = response.add_processes();
                entry->set_pid(pid);
                entry->set_executable(argv.empty() ? std::string() : argv.front());
                entry->set_command_line(oslayer::argvToCommandLine(argv));
                entry->set_status_flag(true);
                entry->set_process_flag(false);
            }
        }
        response.SerializeToString(&out);
        return {200, out};
    }
    case cs::DELETE_SERVICE_REQUEST: {
        cs::DeleteServiceResponse response;
        response.set_success(true);
        response.SerializeToString(&out);
        return {200, out};
    }
    case cs::MOVE_AND_VERIFY_GLOBAL_DEPENDENCY_REQUEST: {
        cs::MoveAndVerifyGlobalDependencyRequest request;
        cs::MoveAndVerifyGlobalDependencyResponse response;
        std::error_code error;
        if (parse(body, request)) {
            std::filesystem::rename(request.source_path(), request.target_path(), error);
        }
        response.set_result(error ? cs::MOVE_FAILURE : cs::SUCCESS);
        response.SerializeToString(&out);
        return {200, out};
    }
    case cs::REMOVE_COMPATIBILITY_FLAGS_REQUEST: {
        cs::RemoveCompatibilityFlagsResponse response;
        response.SerializeToString(&out);
        return {200, out};
    }
    default:
        return {200, {}};
    }
}

using holvex::service_message_interchange::internals::GenericQuvPbReader;
using holvex::service_message_interchange::internals::ReadStatus;

/// Reads the next request; false when the connection ended or broke first.
bool readRequest(GenericQuvPbReader& reader, pb::Header& header, std::vector<std::uint8_t>& body)
{
    ReadStatus status;
    do {
        status = reader.readWholePacket(header, body, 30);
    } while (status == ReadStatus::Incomplete);
    return status == ReadStatus::Packet;
}

/// Answers one request as the behaviour says; false when the connection is to end.
bool answer(Poco::Net::StreamSocket& socket, const pb::Header& header, const std::vector<std::uint8_t>& body,
            const std::string& behaviour)
{
    Optional<RsaKey> key = loadKey();
    const std::string content(body.begin(), body.end());
    const bool authentic = key && header.has_authentication_code() &&
                           holvex::service_message_interchange::verifyMessageAuthentication(
                               header, content, *key, "client_service request");
    const std::string received =
        std::to_string(header.type()) + " " + std::to_string(header.oseq()) + " " + (authentic ? "ok" : "bad");
    if (behaviour == "silent" || behaviour == "close") {
        record(received + " " + behaviour);
        if (behaviour == "close" || !options.persistent) {
            // One request per connection: wait for the client to give up.
            char byte;
            socket.setReceiveTimeout(Poco::Timespan(600, 0));
            while (behaviour == "silent" && socket.receiveBytes(&byte, 1) > 0) {
            }
            return false;
        }
        return true;
    }
    const std::uint32_t responseType = header.type() + 1;
    std::string details;
    std::int32_t code = 200;
    std::string reply;
    if (behaviour.rfind("delay ", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(behaviour.substr(6))));
    }
    if (!authentic) {
        code = 401;
    } else if (behaviour.rfind("code ", 0) == 0) {
        code = std::stoi(behaviour.substr(5));
        if (header.type() == cs::LAUNCH_ELEVATED_REQUEST) {
            cs::LaunchElevatedResponse response;
            response.set_pid(0);
            response.SerializeToString(&reply);
        }
    } else if (behaviour.rfind("pid ", 0) == 0) {
        cs::LaunchElevatedResponse response;
        response.set_pid(static_cast<std::uint32_t>(std::stoul(behaviour.substr(4))));
        response.SerializeToString(&reply);
    } else if (header.sort() == cs::MESSAGE_SORT) {
        std::tie(code, reply) = handle(header, body, details);
    }
    record(received + " " + behaviour + (details.empty() ? "" : " " + details));
    const auto stall = std::chrono::milliseconds(
        behaviour.rfind("stall ", 0) == 0 ? std::stoul(behaviour.substr(6)) : 0);
    pb::Header answered = header;
    if (behaviour == "otherrseq") {
        answered.set_oseq(header.oseq() + 1);
    }
    sendReply(socket, answered, behaviour == "unknown" ? 999 : responseType, code, reply, behaviour == "badhmac",
              behaviour == "split", stall);
    return true;
}

void serve(Poco::Net::StreamSocket socket)
{
    try {
        if (!options.persistent) {
            const std::string behaviour = nextBehaviour();
            if (behaviour == "close") {
                record("- - - close");
                socket.close();
                return;
            }
            GenericQuvPbReader reader(socket);
            pb::Header header;
            std::vector<std::uint8_t> body;
            if (!readRequest(reader, header, body)) {
                record("- - - unreadable");
                return;
            }
            answer(socket, header, body, behaviour);
            return;
        }
        GenericQuvPbReader reader(socket);
        pb::Header header;
        std::vector<std::uint8_t> body;
        while (readRequest(reader, header, body) && answer(socket, header, body, nextBehaviour())) {
        }
    } catch (const std::exception& error) {
        std::cerr << "orv-fake-client-service: " << error.what() << '\n';
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--port") {
            options.port = static_cast<std::uint16_t>(std::stoul(value));
        } else if (name == "--key") {
            options.keyFile = value;
        } else if (name == "--record") {
            options.recordFile = value;
        } else if (name == "--script") {
            options.scriptFile = value;
        } else if (name == "--ready-file") {
            options.readyFile = value;
        } else if (name == "--connections") {
            options.persistent = value == "persistent";
        } else {
            std::cerr << "orv-fake-client-service: unknown option " << name << '\n';
            return 2;
        }
    }
    if (!options.scriptFile.empty()) {
        loadScript(options.scriptFile);
    }
    try {
        Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", options.port), 64);
        if (!options.readyFile.empty()) {
            std::ofstream(options.readyFile) << server.address().port() << '\n';
        }
        // A service that nobody talks to for a while ends, so no test leaves one behind for long.
        while (server.poll(Poco::Timespan(idleLimitSeconds, 0), Poco::Net::Socket::SELECT_READ)) {
            std::thread(serve, server.acceptConnection()).detach();
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "orv-fake-client-service: " << error.what() << '\n';
        return 1;
    }
}
