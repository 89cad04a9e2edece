// Test pages and their servers for the launcher's end-to-end tests (PageServing.h).

#include "launcher/app/tests/end-to-end/PageServing.h"

#include "environment/EnvironmentSettings.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>

namespace launcher_program_test {

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

std::string fill(std::string page, const std::vector<std::pair<std::string, std::string>>& values)
{
    for (const auto& [name, value] : values) {
        const std::string placeholder = "{{" + name + "}}";
        for (auto at = page.find(placeholder); at != std::string::npos;
             at = page.find(placeholder, at + value.size())) {
            page.replace(at, placeholder.size(), value);
        }
    }
    return page;
}

std::string frontendPageGoingTo(const std::string& address)
{
    return fill(R"(<!DOCTYPE html><html><head><script>
function start() {
  if (!window.application) { setTimeout(start, 20); return; }
  window.application.frontendLoadFinished();
  window.location.href = "{{address}}";
}
start();
</script></head><body>frontend</body></html>)",
                {{"address", address}});
}

RefusedSignInCodes::RefusedSignInCodes(testing_support::HttpsTestServer& tokenService)
{
    tokenService.setHandler([this](const testing_support::RecordedRequest& request) {
        std::smatch code;
        if (request.uri.find("grant_type=authorization_code") != std::string::npos
            && std::regex_search(request.uri, code, std::regex("[?&]code=([^&]*)"))) {
            const std::lock_guard<std::mutex> lock(mutex_);
            codes_.push_back(code[1]);
        }
        testing_support::ScriptedResponse response;
        response.status = 400;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = R"({"error":"invalid_grant"})";
        return response;
    });
}

std::vector<std::string> RefusedSignInCodes::codes() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
}

void pointEndpoints(const std::vector<std::pair<std::string, std::string>>& endpoints)
{
    const std::filesystem::path settings = holvex::environment::environmentSettingsPath();
    std::string json = readFile(settings);
    for (const auto& [key, host] : endpoints) {
        const std::string closed = "\"" + key + "\":\"127.0.0.1:1\"";
        const auto at = json.find(closed);
        ASSERT_NE(at, std::string::npos) << key << " in " << json;
        json.replace(at, closed.size(), "\"" + key + "\":\"" + host + "\"");
    }
    writeFile(settings, json);
}

std::map<std::string, std::string> trustingEnvironment(const LauncherMachine& machine, const std::string& authority)
{
    const std::filesystem::path home = machine.machine.path() / "home";
    const std::filesystem::path store = home / ".pki" / "nssdb";
    std::filesystem::create_directories(store);
    const std::string database = "sql:" + store.string();
    const std::string certutil = "/usr/bin/certutil";
    const auto created = testing_support::runProgram(certutil, {"-N", "-d", database, "--empty-password"});
    EXPECT_EQ(created.exitCode, 0) << created.err;
    const auto added = testing_support::runProgram(
        certutil, {"-A", "-d", database, "-n", "orv-test-authority", "-t", "C,,", "-i", authority});
    EXPECT_EQ(added.exitCode, 0) << added.err;
    return {{"HOME", home.string()}, {"ORV_LAUNCHER_TIME_SCALE", "2"}};
}

void stop(LauncherMachine& machine, pid_t launcher)
{
    ::kill(launcher, SIGTERM);
    machine.wait(launcher, std::chrono::seconds(30));
}

} // namespace launcher_program_test
