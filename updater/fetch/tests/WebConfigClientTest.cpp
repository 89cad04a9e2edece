// The manifest client against a loopback HTTPS service holding manifests signed with a key made for
// the test: fetching, the signature check, the channel fall-back, failures with their reports, and
// hostile manifests.

#include "updater/fetch/WebConfigClient.h"

#include "foundation/json/Json.h"
#include "environment/ConfigurationProvider.h"
#include "testing/HttpsTestServer.h"
#include "testing/ManualClock.h"
#include "testing/ShortDeadlines.h"
#include "testing/updater/SigningKeyTestSupport.h"
#include "testing/updater/WebConfigClientTestSupport.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace {

using holvex::updater_metadata::MetadataRetrievalResult;
using holvex::updater_shared::FileIntegrityState;
using holvex::updater_shared::UpdatableComponent;
using holvex::updater_shared::UpdatableFile;
using holvex::updater_shared::UpdatableSymlink;
using orv::updater_components::WebConfigClient;
using orv::updater_components::manifestRetryClass;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;
using web_config_test::manifestWithFile;
using web_config_test::masterPath;
using namespace std::chrono_literals;

/// The steady clock until it races; from then on every reading is 20 s later than the one before,
/// so that request time-outs pass at once.
testing_support::RacingClock racingClock(bool startRacing)
{
    return testing_support::RacingClock(std::chrono::seconds(20), startRacing);
}

std::shared_ptr<UpdatableComponent> launcherComponent(const std::string& channel = "master")
{
    auto component = std::make_shared<UpdatableComponent>();
    component->id = holvex::updater_shared::launcherComponentId;
    component->updateChannel = channel;
    component->defaultChannel = "master";
    return component;
}

/// The manifest client's set-up, and the check of attempts that a server holds.
class WebConfigClientTest : public web_config_test::WebConfigClientTest {
protected:
    /// Serves the manifest at once when `signature`, and holds every other request: once the server
    /// holds one, the racing clock runs out the request's deadline, so the call gives up its first
    /// attempt and sends no other. A server that holds it would keep the request thread unless the attempt
    /// given up on is aborted; a held request that is sent again would queue behind it.
    ///
    /// Only the racing clock ends a call: on the steady clock the deadline is long, so that a loaded
    /// machine, slow to hand a request to the server, never has a call give up before the server
    /// holds its request (that request would then set the clock racing in the next call). The five
    /// calls together take less than one deadline, which a call waiting for a request thread that an
    /// abandoned attempt still holds would not.
    void expectHeldAttemptsCutAtTheDeadline(bool signature)
    {
        const std::chrono::milliseconds deadline = 10s;
        const testing_support::ShortRequestDeadlines deadlines(deadline);
        const auto racing = std::make_shared<testing_support::RacingClock>(racingClock(false));
        server.setHandler([racing, signature](const RecordedRequest& request) {
            if (signature && request.path == "/" + masterPath) {
                return ScriptedResponse{200, "", {}, manifestWithFile("ORVlauncher.exe")};
            }
            racing->racing = true;
            return ScriptedResponse{200, "", {}, "held", 60s};
        });
        WebConfigClient racingClient(configuration, http, server.clientContext(), key, *racing);
        const auto started = std::chrono::steady_clock::now();

        for (int run = 0; run < 5; ++run) {
            racing->racing = false;
            EXPECT_EQ(racingClient.retrieveMetadata(launcherComponent()),
                      signature ? MetadataRetrievalResult::InvalidManifestSignature
                                : MetadataRetrievalResult::OtherError);
        }

        // One attempt per held document, and none left waiting for a thread: five runs over four
        // request threads, never held for the minute the server holds each.
        EXPECT_EQ(server.requestCount(), signature ? 10u : 5u);
        EXPECT_LT(std::chrono::steady_clock::now() - started, deadline);
    }
};

TEST_F(WebConfigClientTest, SignedManifestFillsTheComponent)
{
    const std::string manifest =
        R"({"version":"2.7.3.1","baseURI":"https://cdn.test.example/launcher","forceUpdate":true,"files":[)"
        R"({"resource":"ORVlauncher.exe.zip","hash":"0123456789abcdef0123456789abcdef","path":"ORVlauncher.exe",)"
        R"("size":"1048576","sha256":"5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8"},)"
        R"({"resource":"lib/x.dll.zip","hash":"fedcba9876543210fedcba9876543210","path":"lib/x.dll","size":42,)"
        R"("sha256":12345}],"symlinks":[{"path":"lib/current","target":"x.dll"},)"
        R"({"path":"bin/tool","target":"../lib/x.dll"}]})";
    serveSigned(masterPath, manifest);
    const auto component = launcherComponent();

    EXPECT_EQ(client.retrieveMetadata(component), MetadataRetrievalResult::OK);

    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"GET /" + masterPath, "GET /" + masterPath + ".sig"}));
    EXPECT_FALSE(server.requests().at(0).hasHeader("Authorization"));
    // One TLS connection carries both.
    EXPECT_EQ(server.requests().at(1).clientAddress, server.requests().at(0).clientAddress);
    EXPECT_EQ(component->remoteVersion, "2.7.3.1");
    EXPECT_EQ(component->baseUri, "https://cdn.test.example/launcher");
    EXPECT_TRUE(component->forceUpdate);
    EXPECT_EQ(component->updateChannel, "master");
    ASSERT_EQ(component->files.size(), 2u);
    const UpdatableFile& first = *component->files[0];
    EXPECT_EQ(first.path, "ORVlauncher.exe");
    EXPECT_EQ(first.resource, "ORVlauncher.exe.zip");
    EXPECT_EQ(first.size, 1048576u);
    EXPECT_EQ(first.sha256, "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8");
    EXPECT_EQ(first.hash, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(first.integrityState, FileIntegrityState::Unchecked);
    EXPECT_EQ(first.downloadFailureCount, 0);
    EXPECT_EQ(component->files[1]->path, "lib/x.dll");
    EXPECT_EQ(component->files[1]->size, 42u);
    EXPECT_EQ(component->files[1]->sha256, "12345");
    ASSERT_EQ(component->symlinks.size(), 2u);
    EXPECT_EQ(component->symlinks[0]->path, "lib/current");
    EXPECT_EQ(component->symlinks[0]->target, "x.dll");
    EXPECT_EQ(component->symlinks[1]->target, "../lib/x.dll");
    EXPECT_EQ(lines(Poco::Message::PRIO_INFORMATION),
              (std::vector<std::string>{
                  "Parsed metadata of 2 files and 2 symbolic links for component 'desktop-orv-launcher'. Remote "
                  "version: 2.7.3.1, channel: 'master'. URI: https://cdn.test.example/launcher Force update: true."}));
    EXPECT_TRUE(lines(Poco::Message::PRIO_WARNING).empty());
    EXPECT_TRUE(lines(Poco::Message::PRIO_ERROR).empty());
}

TEST_F(WebConfigClientTest, FlippedByteIsAnInvalidSignatureWithOneReport)
{
    const std::string manifest = manifestWithFile("ORVlauncher.exe");
    serveSigned(masterPath, manifest);
    std::string flipped = manifest;
    flipped[20] = static_cast<char>(flipped[20] ^ 0x01);
    serve(masterPath, {200, "", {}, flipped});
    const auto component = launcherComponent();

    EXPECT_EQ(client.retrieveMetadata(component), MetadataRetrievalResult::InvalidManifestSignature);
    EXPECT_EQ(client.retrieveMetadata(launcherComponent()), MetadataRetrievalResult::InvalidManifestSignature);

    EXPECT_TRUE(component->files.empty());
    EXPECT_EQ(component->remoteVersion, "");
    EXPECT_EQ(lines(Poco::Message::PRIO_ERROR),
              std::vector<std::string>(2, "The self-update manifest signature for the component "
                                          "'desktop-orv-launcher' is not valid."));
    // The second report of the kind falls within the sender's interval and is dropped.
    EXPECT_EQ(reportData(1), (std::vector<std::string>{
                                 R"({"context":"desktop-orv-launcher/7/master/files-windows.json.sig",)"
                                 R"("problem_sub_type":"invalid_self_update_manifest_signature"})"}));
}

TEST_F(WebConfigClientTest, SignatureThatCannotBeFetchedOrReadIsInvalid)
{
    const std::string manifest = manifestWithFile("ORVlauncher.exe");
    const std::string oneLine = updater_test::signerKey().sign(manifest, true);
    struct Case {
        ScriptedResponse signature;
        /// The error line before the verdict; empty when the check itself said no.
        std::string failure;
    };
    const std::string prefix = "Failed to verify manifest signature. ";
    const Case cases[] = {
        {{404, "", {}, oneLine}, prefix + "Failed to download self-update signature file, metadata retrieval result "
                                          "OtherError."},
        {{504, "", {}, oneLine}, prefix + "Failed to download self-update signature file, metadata retrieval result "
                                          "Timeout."},
        {{200, "", {}, oneLine.substr(0, 40) + " " + oneLine.substr(40)},
         prefix + "The supplied message '" + oneLine.substr(0, 40) + " " + oneLine.substr(40) +
             "' contains non-Base-64 encoded characters."},
        {{200, "", {}, "%" + oneLine}, prefix + "The supplied message '%" + oneLine +
                                           "' contains non-Base-64 encoded characters."},
        {{200, "", {}, oneLine + "==="}, prefix + "The supplied message '" + oneLine +
                                             "===' contains non-Base-64 encoded characters."},
        {{200, "", {}, ""}, prefix + "The supplied message '' contains non-Base-64 encoded characters."},
        // Of the right form, but no Base64 text: nothing decodes.
        {{200, "", {}, "=="}, prefix + "The supplied message '==' contains non-Base-64 encoded characters."},
        {{200, "", {}, "\\\\\\\\"}, prefix + "Failed to read BIO data from Base-64 encoded message, 0."},
        // Another key's signature, and 4 MB of Base64 characters: the check says no.
        {{200, "", {}, updater_test::strangerKey().sign(manifest)}, ""},
        {{200, "", {}, std::string(4 << 20, 'A')}, ""},
    };
    serve(masterPath, {200, "", {}, manifest});
    for (const Case& c : cases) {
        capture.clear();
        serve(masterPath + ".sig", c.signature);
        const auto component = launcherComponent();
        EXPECT_EQ(client.retrieveMetadata(component), MetadataRetrievalResult::InvalidManifestSignature)
            << c.signature.body.substr(0, 80);
        EXPECT_TRUE(component->files.empty());
        std::vector<std::string> expected;
        if (!c.failure.empty()) {
            expected.push_back(c.failure);
        }
        expected.push_back("The self-update manifest signature for the component 'desktop-orv-launcher' is not valid.");
        EXPECT_EQ(lines(Poco::Message::PRIO_ERROR), expected) << c.signature.body.substr(0, 80);
    }
}

TEST_F(WebConfigClientTest, MissingChannelFallsBackToMasterForTheRestOfTheRun)
{
    serveSigned(masterPath, manifestWithFile("ORVlauncher.exe"));
    const auto component = launcherComponent("beta");

    EXPECT_EQ(client.retrieveMetadata(component), MetadataRetrievalResult::OK);

    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"GET /desktop-orv-launcher/7/beta/files-windows.json",
                                                          "GET /" + masterPath, "GET /" + masterPath + ".sig"}));
    EXPECT_EQ(component->updateChannel, "master");
    EXPECT_EQ(component->files.size(), 1u);
    EXPECT_EQ(lines(Poco::Message::PRIO_WARNING),
              (std::vector<std::string>{"Failed to retrieve manifest for component 'desktop-orv-launcher', using "
                                        "update channel 'beta'. Using fallback channel: 'master'."}));
    EXPECT_EQ(lines(Poco::Message::PRIO_INFORMATION).at(0),
              "Parsed metadata of 1 files and 0 symbolic links for component 'desktop-orv-launcher'. Remote version: "
              "2.7.3.1, channel: 'master'. URI: https://cdn.test.example/launcher Force update: false.");

    // A channel that fails the check is fetched from master at once.
    server.clearRequests();
    capture.clear();
    EXPECT_EQ(client.retrieveMetadata(launcherComponent("beta!")), MetadataRetrievalResult::OK);
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"GET /" + masterPath, "GET /" + masterPath + ".sig"}));
    EXPECT_EQ(lines(Poco::Message::PRIO_WARNING),
              (std::vector<std::string>{
                  "Channel 'beta!' failed verification - illegal characters detected; defaulting to 'master'."}));
}

TEST_F(WebConfigClientTest, FailedManifestRequestsGiveTheirResultAndAServerErrorReport)
{
    struct Case {
        ScriptedResponse answer;
        MetadataRetrievalResult result;
        int status;
        std::size_t requests;
    };
    const Case cases[] = {
        {{504, "", {}, "gateway"}, MetadataRetrievalResult::Timeout, 504, 1},
        {{500, "", {}, "oops"}, MetadataRetrievalResult::OtherError, 500, 1},
        // Always redirected to itself: the last redirect is delivered as it stands.
        {{302, "", {{"Location", url(masterPath)}}, ""}, MetadataRetrievalResult::OtherError, 302, 11},
        // Already on the default channel: no second request.
        {{404, "", {}, ""}, MetadataRetrievalResult::OtherError, 404, 1},
    };
    for (const Case& c : cases) {
        server.clearRequests();
        capture.clear();
        serve(masterPath, c.answer);
        const auto component = launcherComponent();
        EXPECT_EQ(client.retrieveMetadata(component), c.result) << c.status;
        EXPECT_EQ(server.requestCount(), c.requests) << c.status;
        EXPECT_EQ(lines(Poco::Message::PRIO_WARNING).back(),
                  "Updater failed downloading manifest " + masterPath + " (response code: " +
                      std::to_string(c.status) + ").");
    }
    // One report: the later ones fall within the sender's interval for the kind.
    EXPECT_EQ(reportData(1), (std::vector<std::string>{R"({"destination_path":")" + url(masterPath) +
                                                       R"(","problem_sub_type":"self_update_server_error",)"
                                                       R"("response_code":"504"})"}));
}

TEST_F(WebConfigClientTest, RedirectsToPlainHttpFailTheManifestAndItsSignatureButHttpsOnesAreFollowed)
{
    const std::string manifest = manifestWithFile("ORVlauncher.exe");
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    struct Case {
        const char* name;
        std::string redirected;
        MetadataRetrievalResult result;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"manifest", masterPath, MetadataRetrievalResult::OtherError, {"GET /" + masterPath}},
        {"signature",
         masterPath + ".sig",
         MetadataRetrievalResult::InvalidManifestSignature,
         {"GET /" + masterPath, "GET /" + masterPath + ".sig"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        server.clearRequests();
        capture.clear();
        serveSigned(masterPath, manifest);
        serve(test.redirected, {302, "", {{"Location", plain + test.redirected}}, ""});

        EXPECT_EQ(client.retrieveMetadata(launcherComponent()), test.result);

        EXPECT_EQ(requestedPaths(), test.requests);
        EXPECT_TRUE(capture.contains(fmt::format("from '{}' to '{}': only https is followed.", url(test.redirected),
                                                 plain + test.redirected)))
            << capture.dump();
    }

    server.clearRequests();
    serveSigned("moved/files-windows.json", manifest);
    serve(masterPath, {302, "", {{"Location", url("moved/files-windows.json")}}, ""});
    serve(masterPath + ".sig", {302, "", {{"Location", url("moved/files-windows.json.sig")}}, ""});
    EXPECT_EQ(client.retrieveMetadata(launcherComponent()), MetadataRetrievalResult::OK);
    EXPECT_EQ(server.requestCount(), 4u);
}

TEST_F(WebConfigClientTest, SignedManifestThatLeavesTheComponentIsAParsingError)
{
    const std::string manifest = manifestWithFile("../../x");
    serveSigned(masterPath, manifest);
    const auto component = launcherComponent();

    EXPECT_EQ(client.retrieveMetadata(component), MetadataRetrievalResult::ParsingError);

    EXPECT_TRUE(component->files.empty());
    EXPECT_EQ(lines(Poco::Message::PRIO_ERROR),
              (std::vector<std::string>{
                  "Refusing the manifest: the file path '../../x' leaves the component's folder.",
                  "Error encountered while parsing files JSON; last successfully parsed entry: \"\".",
                  "JSON string for which parsing failed: \"" + manifest + "\""}));
    EXPECT_EQ(lines(Poco::Message::PRIO_WARNING),
              (std::vector<std::string>{"Updater failed parsing metadata for manifest " + masterPath + ".\n" +
                                        manifest}));
    const auto data = reportData(1);
    ASSERT_EQ(data.size(), 1u);
    Poco::JSON::Object expected;
    expected.set("context", manifest);
    expected.set("destination_path", masterPath);
    expected.set("problem_sub_type", "self_update_parsing_error");
    EXPECT_EQ(data[0], holvex::json::stringify(expected));
}

TEST_F(WebConfigClientTest, AManifestThatTimesOutIsGivenUpAtTheManifestsDeadlineWithTenAttemptsAllowed)
{
    // The racing clock runs out the first attempt's wait and then the manifest's own deadline: the
    // call has ten attempts, but none after its deadline.
    serve(masterPath, {200, "", {}, "{}", 60s});
    testing_support::RacingClock racing = racingClock(true);
    WebConfigClient racingClient(configuration, http, server.clientContext(), key, racing);

    EXPECT_EQ(racingClient.retrieveMetadata(launcherComponent()), MetadataRetrievalResult::OtherError);

    const std::string url = server.baseUrl() + "/" + masterPath;
    const std::vector<std::string> warnings = lines(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0].rfind(
                  "SynchronousRequest: timeout 15s exceeded (remaining attempts 9) while requesting " + url + ".", 0),
              0u)
        << warnings[0];
    EXPECT_EQ(warnings[1].rfind("SynchronousRequest: the deadline of 120000 ms passed while requesting " + url + ".",
                                0),
              0u)
        << warnings[1];
    EXPECT_EQ(warnings[2], "Updater failed downloading manifest " + masterPath + " (response code: -1).");
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(WebConfigClientTest, ASignatureThatTimesOutIsGivenUpAtItsDeadlineWithFiveAttemptsAllowed)
{
    // The manifest comes at once; time races from the first request for the signature on. The
    // handler may still be called after the test's body, so it holds what it uses.
    const auto racing = std::make_shared<testing_support::RacingClock>(racingClock(false));
    server.setHandler([racing](const RecordedRequest& request) {
        if (request.path == "/" + masterPath) {
            return ScriptedResponse{200, "", {}, manifestWithFile("ORVlauncher.exe")};
        }
        racing->racing = true;
        return ScriptedResponse{200, "", {}, "AAAA", 60s};
    });
    WebConfigClient racingClient(configuration, http, server.clientContext(), key, *racing);

    EXPECT_EQ(racingClient.retrieveMetadata(launcherComponent()), MetadataRetrievalResult::InvalidManifestSignature);

    const std::string url = server.baseUrl() + "/" + masterPath + ".sig";
    const std::vector<std::string> warnings = lines(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0].rfind(
                  "SynchronousRequest: timeout 15s exceeded (remaining attempts 4) while requesting " + url + ".", 0),
              0u)
        << warnings[0];
    EXPECT_EQ(warnings[1].rfind("SynchronousRequest: the deadline of 30000 ms passed while requesting " + url + ".", 0),
              0u)
        << warnings[1];
    EXPECT_EQ(lines(Poco::Message::PRIO_ERROR).at(0),
              "Failed to verify manifest signature. Failed to download self-update signature file, metadata retrieval "
              "result OtherError.");
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(WebConfigClientTest, AHeldManifestFreesItsRequestThreadAtItsDeadline)
{
    expectHeldAttemptsCutAtTheDeadline(false);
}

TEST_F(WebConfigClientTest, AHeldSignatureFreesItsRequestThreadAtItsDeadline)
{
    expectHeldAttemptsCutAtTheDeadline(true);
}

TEST_F(WebConfigClientTest, ADocumentArrivingSteadilyPastItsTimeOutIsReadWholeInOneAttempt)
{
    // Every byte comes within the one-second time-out, the document within its deadline: one
    // attempt reads it, and nothing is asked twice.
    const testing_support::ShortRequestDeadlines deadlines(20s);
    ScriptedResponse slow{200, "", {}, "steady!"};
    slow.trickle = 400ms;
    serve("doc", slow);
    std::string text;
    holvex::http::HttpResponse response;

    EXPECT_EQ(holvex::updater_metadata::fetchDocument(http, url("doc"), text, response, manifestRetryClass, 1s,
                                                      holvex::http::RequestKind::Manifest),
              MetadataRetrievalResult::OK);

    EXPECT_EQ(text, "steady!");
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(WebConfigClientTest, AManifestOrSignatureThatTricklesEndlesslyEndsWithinItsDeadline)
{
    // A byte every 100 ms, each well within the wait's time-out, of a document that never ends: the
    // fetch, its attempts all told, ends at the document's deadline.
    const std::chrono::milliseconds deadline = 2s;
    const testing_support::ShortRequestDeadlines deadlines(deadline);
    ScriptedResponse endless{200, "", {}, std::string(10000, 'x')};
    endless.trickle = 100ms;
    serve("doc", endless);
    for (const auto& [kind, retryClass] :
         {std::pair{holvex::http::RequestKind::Manifest, manifestRetryClass},
          std::pair{holvex::http::RequestKind::ManifestSignature, orv::updater_components::signatureRetryClass}}) {
        server.clearRequests();
        std::string text;
        holvex::http::HttpResponse response;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(holvex::updater_metadata::fetchDocument(http, url("doc"), text, response, retryClass,
                                                          orv::updater_components::manifestRequestTimeout, kind),
                  MetadataRetrievalResult::OtherError);
        // A deadline per attempt would take twice as long; half a second past the deadline leaves
        // room for a loaded machine's stall.
        EXPECT_LT(std::chrono::steady_clock::now() - start, deadline + std::chrono::milliseconds(500));
        EXPECT_EQ(server.requestCount(), 1u);
    }
}

TEST_F(WebConfigClientTest, FetchDocumentCopiesTheBodyOnEveryResultButTimeout)
{
    struct Case {
        ScriptedResponse answer;
        MetadataRetrievalResult result;
        std::string text;
    };
    const Case cases[] = {
        {{200, "", {}, "document"}, MetadataRetrievalResult::OK, "document"},
        {{204, "", {}, ""}, MetadataRetrievalResult::OK, ""},
        {{404, "", {}, "missing"}, MetadataRetrievalResult::OtherError, "missing"},
        {{504, "", {}, "gateway"}, MetadataRetrievalResult::Timeout, "untouched"},
    };
    for (const Case& c : cases) {
        serve("doc", c.answer);
        std::string text = "untouched";
        holvex::http::HttpResponse response;
        EXPECT_EQ(holvex::updater_metadata::fetchDocument(http, url("doc"), text, response, 0, 5s,
                                                          holvex::http::RequestKind::Manifest),
                  c.result);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(response.status, c.answer.status);
    }
    server.clearRequests();
    std::string text;
    holvex::http::HttpResponse response;
    EXPECT_EQ(holvex::updater_metadata::fetchDocument(http, "ftp://127.0.0.1/doc", text, response, 0, 5s,
                                                      holvex::http::RequestKind::Manifest),
              MetadataRetrievalResult::OtherError);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(ManifestPaths, FormatAndChannelCheck)
{
    const auto component = launcherComponent();
    EXPECT_EQ(orv::updater_components::formatManifestPath(*component, "master"), masterPath);
    EXPECT_EQ(orv::updater_components::composeManifestPath(*component, "beta-2"),
              "desktop-orv-launcher/7/beta-2/files-windows.json");
    EXPECT_EQ(orv::updater_components::composeManifestPath(*component, "../../x"), masterPath);
    EXPECT_EQ(orv::updater_components::composeManifestPath(*component, ""), masterPath);
}

TEST(SignatureForm, MatchesTheBase64PatternExactly)
{
    // Every text of up to four characters over an alphabet that exercises each part of the
    // pattern, and some longer ones, compared with the pattern itself.
    const std::regex pattern("^[A-Za-z0-9+\\/\\-\\n\\\\]{2,}={0,2}\\n?$", std::regex::ECMAScript);
    const std::string alphabet = "Az9+/-\\=\n %";
    std::vector<std::string> texts{""};
    for (std::size_t length = 1, first = 0; length <= 4; ++length) {
        const std::size_t last = texts.size();
        for (std::size_t index = first; index < last; ++index) {
            for (const char character : alphabet) {
                texts.push_back(texts[index] + character);
            }
        }
        first = last;
    }
    for (const std::string prefix : {"AA", "AA\n"}) {
        for (const std::string tail : {"", "=", "==", "===", "=\n", "==\n", "\n\n", "=\n\n", "\n=", " "}) {
            texts.push_back(prefix + tail);
        }
    }
    for (const std::string& text : texts) {
        EXPECT_EQ(orv::updater_components::isBase64SignatureText(text), std::regex_match(text, pattern))
            << '"' << text << '"';
    }
    // A large answer is judged without running out of stack.
    EXPECT_TRUE(orv::updater_components::isBase64SignatureText(std::string(8 << 20, 'A') + "==\n"));
    EXPECT_FALSE(orv::updater_components::isBase64SignatureText(std::string(8 << 20, 'A') + "%"));
}

TEST(LinkTargets, StayInsideTheComponent)
{
    using orv::updater_components::isContainedLinkTarget;
    EXPECT_TRUE(isContainedLinkTarget("link", "x"));
    EXPECT_TRUE(isContainedLinkTarget("a/b/link", "../../x"));
    EXPECT_TRUE(isContainedLinkTarget("a/link", "./b/../c"));
    EXPECT_FALSE(isContainedLinkTarget("a/b/link", "../../../x"));
    EXPECT_FALSE(isContainedLinkTarget("link", ".."));
    EXPECT_FALSE(isContainedLinkTarget("a/link", R"(..\..\x)"));
    EXPECT_FALSE(isContainedLinkTarget("a/link", "b/../../../x"));
    EXPECT_FALSE(isContainedLinkTarget("a/link", "/x"));
    EXPECT_FALSE(isContainedLinkTarget("a/link", "D:x"));
}

} // namespace
