#pragma once
// A fresh machine with the fake privileged service installed as the client service: the shared key
// in place, a free loopback port, the service's script, record and ready files in a folder of the
// test's own, and a client whose sleeps between attempts are only recorded.
#include "oslayer/processes/ServiceControl.h"
#include "oslayer/seeds/ServiceSeeds.h"
#include "testing/FileContents.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"
#include "testing/RefusingPort.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/TestCertificates.h"
#include "testing/ToolRunner.h"
#include "updater/protocol/SharedServiceKey.h"
#include "updater/service_client/ClientServiceController.h"
#include "updater/service_client/ClientServiceInterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace service_client_tests {

inline std::string makeRsaKeyPem()
{
    const auto result = testing_support::runProgram("/usr/bin/openssl",
                                                    {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    if (result.exitCode != 0) {
        throw std::runtime_error("openssl genpkey failed: " + result.err);
    }
    return result.out;
}

/// One key per test run (making RSA keys is slow).
inline const std::string& sharedKeyPem()
{
    static const std::string pem = makeRsaKeyPem();
    return pem;
}

class FakeServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        using holvex::service_message_interchange::sharedServiceKeyPath;
        std::filesystem::create_directories(std::filesystem::path(sharedServiceKeyPath()).parent_path());
        testing_support::writeFile(sharedServiceKeyPath(), sharedKeyPem());
        // Held until the test ends: no other test's server is given it before the service listens.
        servicePort_.emplace("127.0.0.1", 0, testing_support::RefusingPort::Sharing::WithOwnServer);
        port_ = servicePort_->port();
    }

    void TearDown() override { stopService(); }

    /// Ends the service's process and waits until the table shows it stopped.
    void stopService()
    {
        oslayer::ServiceHandle handle;
        oslayer::ServiceStatus status;
        if (!oslayer::openService("HolvexClientService", oslayer::SERVICE_ALL_ACCESS, handle)) {
            return;
        }
        const bool stopped = testing_support::pollUntil(
            [&] { return !oslayer::queryServiceStatus(handle, status) || status.processId == 0; },
            [&] {
                ::kill(static_cast<pid_t>(status.processId), SIGKILL);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
        EXPECT_TRUE(stopped) << "the client service's process " << status.processId << " did not end";
    }

    /// Installs the fake service as the client service with the script, and starts it.
    void installFake(const std::vector<std::string>& script)
    {
        stopService();
        std::filesystem::remove(folder_.file("ready"));
        std::string text;
        for (const auto& line : script) {
            text += line + "\n";
        }
        testing_support::writeFile(folder_.file("script"), text);
        oslayer::seedService({"HolvexClientService", "HolvexClientService",
                              std::string("\"") + ORV_FAKE_CLIENT_SERVICE + "\" --port " + std::to_string(port_) +
                                  " --record \"" + recordFile() + "\" --script \"" + folder_.file("script") +
                                  "\" --ready-file \"" + folder_.file("ready") + "\"",
                              oslayer::SERVICE_WIN32_OWN_PROCESS, oslayer::SERVICE_DEMAND_START, ""});
        holvex::service_message_interchange::ClientServiceController controller("", "");
        ASSERT_TRUE(controller.start());
        ASSERT_TRUE(testing_support::waitUntil([this] { return std::filesystem::exists(folder_.file("ready")); }))
            << "the fake service never wrote its ready file";
    }

    holvex::service_message_interchange::ClientServiceSettings settings()
    {
        holvex::service_message_interchange::ClientServiceSettings result;
        result.port = port_;
        result.sleep = [this](std::chrono::nanoseconds interval) {
            sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
        };
        return result;
    }

    std::string recordFile() const { return folder_.file("record"); }
    std::vector<std::string> records() const { return testing_support::readLines(recordFile()); }

    testing_support::TemporaryMachineRoot root_;
    testing_support::TemporaryDirectory folder_;
    testing_support::LogCapture log_;
    std::optional<testing_support::RefusingPort> servicePort_;
    std::uint16_t port_ = 0;
    std::vector<std::chrono::milliseconds> sleeps_;
};

} // namespace service_client_tests
