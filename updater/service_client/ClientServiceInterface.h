#pragma once
// The client of the privileged client service: every operation is one blocking request/response
// exchange over a fresh loopback connection per attempt, retried a fixed number of times with a
// fixed delay; between attempts the service is started again through its controller.
#include "foundation/time/Waiting.h"
#include "updater/protocol/ClientProtocolWriter.h"
#include "updater/protocol/proto/quv_pb.pb.h"
#include "updater/service_client/ClientServiceController.h"
#include "updater/service_client/ProcessElevator.h"
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace Poco::Net {
class StreamSocket;
}

namespace holvex::service_message_interchange {

inline constexpr std::uint16_t defaultClientServicePort = 9978;
inline constexpr const char* clientServicePortVariable = "ORV_CLIENT_SERVICE_PORT";
/// The service's port: ORV_CLIENT_SERVICE_PORT when it holds a number from 1 to 65535, else 9978.
std::uint16_t clientServicePort();

/// The time-out a read waits for an operation whose time-out is the given whole seconds.
using ReceiveTimeoutFunction = std::function<std::chrono::milliseconds(std::chrono::seconds)>;

/// Waits the operation's time-out as it is given.
std::chrono::milliseconds receiveTimeoutAsGiven(std::chrono::seconds operationTimeout);

/// What the interface reaches and waits with; tests hand in their own.
struct ClientServiceSettings {
    std::uint16_t port = clientServicePort();
    SharedKeySource keySource = loadSharedServiceKey;
    /// Sleeps the delays between attempts.
    fundamentals::SleepFunction sleep = fundamentals::sleepOnSteadyClock;
    /// Turns each operation's receive time-out into the one a read waits (tests shorten the minute
    /// of waitForExit and the two minutes of setUpHolvexFilesAndDirectories).
    ReceiveTimeoutFunction receiveTimeout = receiveTimeoutAsGiven;
    operating_system::ServiceControlTiming controllerTiming;
};

class ClientServiceInterface : public operating_system::ProcessElevator, public operating_system::RegistryElevator {
public:
    struct ConnectionSettings {
        std::uint16_t port = defaultClientServicePort;
        std::int64_t connectTimeoutMilliseconds = 1500;
    };

    struct Exchange {
        std::uint8_t attempts = 0;
        std::function<bool(ClientProtocolWriter&, std::uint32_t)> send;
        std::function<bool(const quv::protocols::pb::Header&, const std::vector<std::uint8_t>&, std::int32_t)> receive;
        std::function<void()> failureHook;
        std::int64_t retryDelayMilliseconds = 1000;
        std::int64_t receiveTimeoutSeconds = 1;
        /// The type a reply must have (the request's type + 1).
        std::uint32_t responseType = 0;
        /// Whether the request goes out again after a reply of another type or to another request.
        /// Not for a start: the service has handled the request once it answers anything.
        bool sentAgainAfterAnyReply = true;
    };

    explicit ClientServiceInterface(ClientServiceSettings settings = {});

    bool queryProcessesInfo(const std::vector<process_launching::Pid>& pids,
                            std::vector<process_launching::ProcessInfo>& processes) override;
    service_library::ServiceRunProcessResult runProcess(const std::string& executablePath,
                                                        const process_launching::ProcessArguments& arguments,
                                                        const std::string& workingDirectory, bool elevated,
                                                        process_launching::Pid& pid,
                                                        bool allowSystemImpersonation) override;
    fundamentals::Optional<std::int32_t> waitForExit(process_launching::Pid pid) override;
    bool killProcess(process_launching::Pid pid) override;
    bool fixDirectoryPrivileges(const std::string& directory) override;
    bool createDirectory(const std::string& directory) override;
    bool deleteService(const std::string& name) override;
    MoveAndVerifyResult moveAndVerifyGlobalDependency(const std::string& source, const std::string& target,
                                                      const std::string& signature) override;
    bool setUpHolvexFilesAndDirectories() override;
    bool deleteLockFiles(const std::vector<std::string>& lockFiles) override;
    bool deleteStaleLockFiles() override;
    std::set<file_system::Path> removeCompatibilityFlags() override;
    bool updateVersionInRegistry() override;
    bool writeVulkanRegistryKeys() override;

private:
    bool sendAndReceive(const ConnectionSettings& connection, Exchange exchange);
    bool receiveResponse(Poco::Net::StreamSocket& socket, Exchange& exchange, std::uint32_t sequenceNumber);
    ConnectionSettings connection(std::int64_t connectTimeoutMilliseconds = 1500) const;
    Exchange exchange(std::uint8_t attempts, std::uint32_t requestType, std::int64_t retryDelayMilliseconds = 1000,
                      std::int64_t receiveTimeoutSeconds = 1);
    /// For the operations whose receive function only looks at the code.
    bool codeOnly(std::uint32_t requestType, const char* line,
                  std::function<bool(ClientProtocolWriter&, std::uint32_t)> send);

    ClientServiceSettings settings_;
    ClientServiceController controller;
};

/// The text of the arguments as one command line: each argument followed by one blank. The program
/// (the first) is kept as it is when it is one word of a command line already (a plain word or a
/// quoted text), and quoted otherwise; every other argument is quoted where it needs it, so that the
/// command line splits back into each value whole and no value can add words to the command.
std::string joinProcessArguments(const process_launching::ProcessArguments& arguments);

} // namespace holvex::service_message_interchange
