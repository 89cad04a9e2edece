#pragma once
// The endpoint overrides of the launcher's page tests: environment.json naming hosts of the test
// domain page.test (the "auth" one with a port, "chat" on localhost), written before anything reads
// it, and the default remote configuration applied as the launcher's entry function does. Register
// it with ::testing::AddGlobalTestEnvironment in a program that runs on a machine root of its own.

#include "environment/ConfigurationProvider.h"
#include "foundation/windows/KnownFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace launcher_test_support {

class EndpointOverridesEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const std::filesystem::path folder = holvex::file_system::machineClientDataFolder();
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "environment.json") << R"({"endpoints": {
            "remote-config": "config.page.test", "auth": "auth.page.test:8443", "login": "login.page.test",
            "embed": "embed.page.test", "users": "users.page.test", "chat": "localhost:8080"}})";
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration({});
    }
};

} // namespace launcher_test_support
