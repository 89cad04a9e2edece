#pragma once
// The manifest client's test set-up: a loopback HTTPS service holding manifests signed with a key
// made for the test, and a client over the updater's request threads that trusts it.

#include "environment/ConfigurationProvider.h"
#include "foundation/json/Json.h"
#include "testing/ReportCollector.h"
#include "online/HttpClientManager.h"
#include "testing/HttpsTestServer.h"
#include "updater/fetch/WebConfigClient.h"
#include "testing/updater/SigningKeyTestSupport.h"
#include "updater/shared/UpdaterConfiguration.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace web_config_test {

inline const std::string masterPath = "desktop-orv-launcher/7/master/files-windows.json";

inline std::string manifestWithFile(const std::string& path)
{
    return R"({"version":"2.7.3.1","baseURI":"https://cdn.test.example/launcher","files":[)"
           R"({"resource":"r.zip","hash":"0123456789abcdef0123456789abcdef","path":")" +
           path + R"(","size":1,"sha256":"aa"}]})";
}

/// The configuration service (and the files host) on a loopback server whose documents a test
/// sets, the problem-report service on another, and a client that trusts the test's key.
class WebConfigClientTest : public updater_test::UpdaterTest {
protected:
    WebConfigClientTest()
    {
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(holvex::json::parseObject(
            R"({"end_points": {"changelog": "127.0.0.1:)" + std::to_string(server.port()) +
            R"(", "files": "files.test.example"}})"));
        server.setHandler([this](const testing_support::RecordedRequest& request) {
            const std::lock_guard lock(mutex);
            const auto found = documents.find(request.path);
            return found == documents.end() ? testing_support::ScriptedResponse{404, "", {}, "no such document"} : found->second;
        });
    }

    ~WebConfigClientTest() override { holvex::configuration::ConfigurationProvider::applyRemoteConfiguration({}); }

    // Only what the test's own steps log.
    void SetUp() override { capture.clear(); }

    void serve(const std::string& path, testing_support::ScriptedResponse response)
    {
        const std::lock_guard lock(mutex);
        documents["/" + path] = std::move(response);
    }

    /// The manifest at the path and its signature by the test's key beside it.
    void serveSigned(const std::string& path, const std::string& manifest)
    {
        serve(path, {200, "", {}, manifest});
        serve(path + ".sig", {200, "", {}, updater_test::signerKey().sign(manifest)});
    }

    std::vector<std::string> requestedPaths() const
    {
        std::vector<std::string> paths;
        for (const testing_support::RecordedRequest& request : server.requests()) {
            paths.push_back(request.method + " " + request.path);
        }
        return paths;
    }

    /// The "data" of each report received, as compact JSON.
    std::vector<std::string> reportData(std::size_t expected)
    {
        std::vector<std::string> data;
        for (const Poco::JSON::Object::Ptr& report : reports.reports(expected)) {
            data.push_back(holvex::json::stringify(*report->getObject("data")));
        }
        return data;
    }

    std::string url(const std::string& path) const { return server.baseUrl() + "/" + path; }

    // The server's handler reads the documents until the server is gone, so they are made first.
    std::mutex mutex;
    std::map<std::string, testing_support::ScriptedResponse> documents;
    testing_support::HttpsTestServer server;
    report_test::ReportCollector reports;
    holvex::fundamentals::StdChronoClock steady;
    holvex::scheduling::SleepController sleepController;
    /// The updater's request threads, trusting the test server.
    holvex::http::HttpClientManager http{sleepController, {}, {}, std::string("ORVupdater-test"), [this] {
                                             holvex::http::HttpClientManagerSettings settings;
                                             settings.threads = holvex::http::RequestThreadCounts::updater();
                                             settings.pool.tlsContext = server.clientContext();
                                             return settings;
                                         }()};
    holvex::commandline::CmdlineOptions options{{}};
    orv::updater_components::UpdaterConfiguration configuration{path("download"), path("prefetch"), options};
    holvex::security::RsaKey key = updater_test::signerKey().publicKey();
    orv::updater_components::WebConfigClient client{configuration, http, server.clientContext(), key, steady};
};

} // namespace web_config_test
