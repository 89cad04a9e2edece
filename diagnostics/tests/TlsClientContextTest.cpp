/*
 * Checks the TLS rules of client connections against real HTTPS servers on the loopback interface.
 * Each test makes its own certificate authority, writes or borrows a trust store for it, and then
 * connects with a certificate that fits or fails in one chosen way. Sessions come from three
 * sources: a context built directly, the problem-report session factory, and the test server's own
 * client. Where a server must be refused, its request count also has to stay at zero.
 */
#include "diagnostics/TlsClientContext.h"

#include "diagnostics/ProblemReportSender.h"
#include "testing/FileContents.h"
#include "testing/HttpsTestServer.h"
#include "testing/TemporaryDirectory.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLException.h>

#include <gtest/gtest.h>

#include <chrono>

#include <sys/stat.h>
#include <string>

namespace {

using testing_support::HttpsTestServer;
using testing_support::TestCertificateAuthority;

/// A GET of "/" over a problem-report session to the server: the status, or the TLS error's text.
std::string fetchOverAProblemReportSession(const HttpsTestServer& server)
{
    // TLS errors become text so that a test can compare success and refusal in the same way. Other
    // exceptions, such as a refused connection or a time-out, pass through and fail the test.
    try {
        // The factory is called on the spot by the trailing parentheses, and the session is what
        // remains.
        const auto session = holvex::problem_reports::makeSessionFactory(
            server.host() + ":" + std::to_string(server.port()), server.trustStorePath(), std::chrono::seconds(5))();
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        session->receiveResponse(response);
        return std::to_string(static_cast<int>(response.getStatus()));
    } catch (const Poco::Net::SSLException& error) {
        return "TLS refused: " + error.displayText();
    }
}

TEST(ClientTlsContext, VerifiesStrictlyWithTheProgramsCipherList)
{
    const TestCertificateAuthority authority;
    const testing_support::TemporaryDirectory directory;
    authority.writeTrustStore(directory.file("trust.pem"));
    const auto context = holvex::http::createClientContext(directory.file("trust.pem"));
    EXPECT_EQ(context->verificationMode(), Poco::Net::Context::VERIFY_STRICT);
    EXPECT_FALSE(context->isForServerUse());
    // Pins the text of the constant itself, so a change to the cipher list has to be made here
    // too.
    EXPECT_STREQ(holvex::http::clientCipherList, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
}

// The trust store is read whole by the programs' own file reader: every authority of it counts, and
// a pipe or a missing file in its place fails at once instead of blocking the thread for good.
TEST(ClientTlsContext, TrustsEveryAuthorityOfTheStoreAndRefusesAStoreThatIsNoFile)
{
    const TestCertificateAuthority first("First Authority");
    const TestCertificateAuthority second("Second Authority");
    const testing_support::TemporaryDirectory directory;
    // Two PEM certificates, one after the other, form one store.
    testing_support::writeFile(directory.file("both.pem"), first.certificatePem() + second.certificatePem());
    // Each round's server is signed by a different authority. If just the first certificate of the
    // store were loaded, the second round would throw during its handshake.
    for (const TestCertificateAuthority* authority : {&first, &second}) {
        const HttpsTestServer server(*authority);
        Poco::Net::HTTPSClientSession session(server.host(), server.port(),
                                              holvex::http::createClientContext(directory.file("both.pem")));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response);
        EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_OK);
    }

    // Nobody opens this pipe for writing, so a plain blocking open for reading would wait without
    // end. The assertion matters because a failed mkfifo would turn the case into a second missing
    // file.
    ASSERT_EQ(::mkfifo(directory.file("pipe.pem").c_str(), 0600), 0);
    // Exists and can be read, yet holds no certificate, so it must be refused like the others.
    testing_support::writeFile(directory.file("empty.pem"), "");
    for (const char* name : {"pipe.pem", "missing.pem", "empty.pem"}) {
        SCOPED_TRACE(name);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(holvex::http::createClientContext(directory.file(name)), Poco::Net::SSLContextException);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
}

// Problem reports go through the same rules as every other connection: a loopback server is held
// to its name too.
TEST(ClientTlsContext, ProblemReportSessionsTrustOnlyTheirAuthorityForTheNameConnectedTo)
{
    const TestCertificateAuthority authority;
    const HttpsTestServer trusted(authority);
    // Shows first that the factory reaches a server with a fitting certificate, so the refusals
    // below come from the certificates and not from the set-up.
    EXPECT_EQ(fetchOverAProblemReportSession(trusted), "200");

    const HttpsTestServer otherName(authority, authority.issueServerCertificate({"127.0.0.2"}));
    EXPECT_EQ(fetchOverAProblemReportSession(otherName),
              "TLS refused: Certificate validation error: Unacceptable certificate from 127.0.0.1: application verification failure");
    // The opposite case: no trusted authority stands behind this certificate, so the chain check
    // fails.
    const HttpsTestServer selfSigned(authority, testing_support::selfSignedServerCertificate());
    EXPECT_NE(fetchOverAProblemReportSession(selfSigned).find("certificate verify failed"), std::string::npos);
    // The refusal has to come during the handshake, before a request is handed to the server.
    EXPECT_EQ(otherName.requestCount() + selfSigned.requestCount(), 0u);
}

} // namespace

namespace {

// The tests' own client context is the programs': a test that counts on a wrong host being refused
// fails when it is not.
TEST(ClientTlsContext, TheTestServersClientContextHoldsLoopbackServersToTheirNameToo)
{
    const TestCertificateAuthority authority;
    const HttpsTestServer otherName(authority, authority.issueServerCertificate({"127.0.0.2"}));
    EXPECT_EQ(otherName.clientContext()->verificationMode(), Poco::Net::Context::VERIFY_STRICT);
    const auto session = otherName.createClientSession();
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    // The handshake may run as late as the first exchange, so sending and receiving both sit
    // inside the try.
    try {
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        session->receiveResponse(response);
        ADD_FAILURE() << "a server named 127.0.0.2 was trusted at 127.0.0.1";
    } catch (const Poco::Net::SSLException& error) {
        EXPECT_NE(error.displayText().find("Unacceptable certificate from 127.0.0.1"), std::string::npos)
            << error.displayText();
    }
    // A refusal after the request had arrived would be too late; the server must not have seen
    // one.
    EXPECT_EQ(otherName.requestCount(), 0u);
}

} // namespace
