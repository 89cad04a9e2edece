// online/SslManager.h: the TLS set-up's trust store, its failures and its lifetime.

#include "online/SslManager.h"

#include "foundation/TracedError.h"
#include "connection/TlsClientContext.h"
#include "testing/FileContents.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryDirectory.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using holvex::http::SslManager;
using testing_support::HttpsTestServer;
using testing_support::TemporaryDirectory;
using testing_support::TestCertificateAuthority;

/// A GET of "/" over a session that uses the process-wide client set-up (no context of its own):
/// the status, or the text of the TLS error that stopped it.
std::string fetchThroughTheProcessSetUp(const HttpsTestServer& server)
{
    try {
        Poco::Net::HTTPSClientSession session(server.host(), server.port());
        session.setTimeout(Poco::Timespan(5, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response);
        return std::to_string(static_cast<int>(response.getStatus()));
    } catch (const Poco::Net::SSLException& error) {
        return "TLS refused: " + error.displayText();
    }
}

bool refused(const std::string& outcome)
{
    return outcome.rfind("TLS refused: ", 0) == 0;
}

TEST(SslManager, TrustsAServerOfTheTrustStoresAuthorityWithEitherConstructor)
{
    HttpsTestServer server;
    {
        const SslManager manager(server.trustStorePath(), "Application");
        EXPECT_EQ(SslManager::referenceCount(), 1u);
        EXPECT_EQ(fetchThroughTheProcessSetUp(server), "200");
    }
    EXPECT_EQ(SslManager::referenceCount(), 0u);
    {
        // The updater's road: a context built beforehand and shared.
        const SslManager manager(holvex::http::createClientContext(server.trustStorePath()), "Updater");
        EXPECT_EQ(fetchThroughTheProcessSetUp(server), "200");
    }
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST(SslManager, RefusesCertificatesThatDoNotVerifyInTheHandshake)
{
    const TestCertificateAuthority authority;
    const TestCertificateAuthority stranger("Stranger Authority");
    const struct {
        const char* what;
        testing_support::KeyAndCertificate certificate;
        const char* expected;
    } table[] = {
        {"self-signed", testing_support::selfSignedServerCertificate(), "certificate verify failed"},
        {"another authority", stranger.issueServerCertificate(), "certificate verify failed"},
        {"another name", authority.issueServerCertificate({"127.0.0.2"}), "Unacceptable certificate from 127.0.0.1"},
    };
    for (const auto& entry : table) {
        SCOPED_TRACE(entry.what);
        HttpsTestServer server(authority, entry.certificate);
        const SslManager manager(server.trustStorePath(), "Application");
        const std::string outcome = fetchThroughTheProcessSetUp(server);
        EXPECT_TRUE(refused(outcome)) << outcome;
        EXPECT_NE(outcome.find(entry.expected), std::string::npos) << outcome;
        EXPECT_EQ(server.requestCount(), 0u);
    }
}

TEST(SslManager, AMissingTrustStoreIsNonRecoverableAndTakesNoReference)
{
    const TemporaryDirectory directory;
    const std::string missing = directory.file("resources/certificates.pem");
    testing_support::LogCapture capture;
    try {
        const SslManager manager(missing, "Application");
        ADD_FAILURE() << "no error";
    } catch (const holvex::error_handling::NonRecoverableErrorNotification& error) {
        EXPECT_EQ(error.message(),
                  "Certificate file not found. This is an essential component. Please reinstall the application.");
    }
    EXPECT_EQ(SslManager::referenceCount(), 0u);
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              (std::vector<std::string>{"F: Certificate file not found at '" + missing + "'."}));
}

TEST(SslManager, ATrustStoreThatCannotBeReadFailsCreatingTheContext)
{
    const TemporaryDirectory directory;
    const struct {
        const char* what;
        std::string path;
        bool nonRecoverable;
    } table[] = {
        {"a folder", directory.path(), true},
        {"not PEM", directory.file("garbage.pem"), false},
        {"empty", directory.file("empty.pem"), false},
    };
    testing_support::writeFile(directory.file("garbage.pem"), std::string("\x00\xff not a certificate", 20));
    testing_support::writeFile(directory.file("empty.pem"), "");
    for (const auto& entry : table) {
        SCOPED_TRACE(entry.what);
        try {
            const SslManager manager(entry.path, "Application");
            ADD_FAILURE() << "no error";
        } catch (const holvex::error_handling::NonRecoverableErrorNotification&) {
            EXPECT_TRUE(entry.nonRecoverable);
        } catch (const holvex::error_handling::TracedError& error) {
            EXPECT_FALSE(entry.nonRecoverable);
            EXPECT_EQ(error.message(), "Failed creating network context.");
            EXPECT_FALSE(error.rootException().empty());
        }
        EXPECT_EQ(SslManager::referenceCount(), 0u);
    }
}

TEST(SslManager, ManagersCountAndTheLastOneShutsTheSetUpDown)
{
    HttpsTestServer server;
    testing_support::LogCapture capture;
    {
        auto first = std::make_unique<SslManager>(server.trustStorePath(), "Application");
        auto second = std::make_unique<SslManager>(server.trustStorePath(), "Problem Report Sender");
        second.reset();
        EXPECT_EQ(fetchThroughTheProcessSetUp(server), "200");
        first.reset();
    }
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              (std::vector<std::string>{
                  "D: Initializing SSL Manager with certificate verification mode: 3",
                  "I: The 'Application' SSL manager is initialized.",
                  "D: The 'Application' SSL manager instance is created, reference count increased to 1",
                  "D: The 'Problem Report Sender' SSL manager instance is created, reference count increased to 2",
                  "D: Executing 'Problem Report Sender SSL manager finished'.",
                  "D: SslManager reference count decreased to 1",
                  "D: Executing 'Application SSL manager finished'.",
                  "I: Shutting down SSL manager.",
              }))
        << capture.dump();

    // A new first manager sets the layer up again.
    const SslManager again(server.trustStorePath(), "Application");
    EXPECT_EQ(fetchThroughTheProcessSetUp(server), "200");
}

TEST(SslManager, ASecondManagerThatFailsLeavesTheFirstOneWorking)
{
    HttpsTestServer server;
    HttpsTestServer stranger(TestCertificateAuthority("Stranger Authority"));
    const TemporaryDirectory directory;
    const SslManager first(server.trustStorePath(), "Application");

    testing_support::LogCapture capture;
    EXPECT_THROW(SslManager(directory.file("missing.pem"), "Problem Report Sender"),
                 holvex::error_handling::NonRecoverableErrorNotification);
    try {
        const SslManager second(Poco::Net::Context::Ptr(), "Updater");
        ADD_FAILURE() << "no error";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Failed initializing the 'Updater' SSL Manager.");
    }
    EXPECT_FALSE(capture.contains("Shutting down SSL manager.")) << capture.dump();
    EXPECT_FALSE(capture.contains("reference count decreased")) << capture.dump();
    EXPECT_EQ(SslManager::referenceCount(), 1u);

    // Still the first manager's set-up: its server is trusted, a stranger is not.
    EXPECT_EQ(fetchThroughTheProcessSetUp(server), "200");
    EXPECT_TRUE(refused(fetchThroughTheProcessSetUp(stranger)));
}

} // namespace
