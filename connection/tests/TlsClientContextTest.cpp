// connection/TlsClientContext.h: the programs' one TLS client set-up, its trust and its refusals.

#include "connection/TlsClientContext.h"

#include "connection/BoundedSession.h"
#include "connection/SessionConnect.h"
#include "testing/FileContents.h"
#include "testing/HttpsTestServer.h"
#include "testing/Polling.h"
#include "testing/TemporaryDirectory.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <sys/stat.h>

namespace {

using testing_support::HttpsTestServer;
using testing_support::TestCertificateAuthority;

TEST(ClientTlsContext, VerifiesStrictlyWithTheProgramsCipherList)
{
    const TestCertificateAuthority authority;
    const testing_support::TemporaryDirectory directory;
    authority.writeTrustStore(directory.file("trust.pem"));
    const auto context = holvex::http::createClientContext(directory.file("trust.pem"));
    EXPECT_EQ(context->verificationMode(), Poco::Net::Context::VERIFY_STRICT);
    EXPECT_FALSE(context->isForServerUse());
    EXPECT_STREQ(holvex::http::clientCipherList, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
}

// The trust store is read whole by the programs' own file reader: every authority of it counts, and
// a pipe or a missing file in its place fails at once instead of blocking the thread for good.
TEST(ClientTlsContext, TrustsEveryAuthorityOfTheStoreAndRefusesAStoreThatIsNoFile)
{
    const TestCertificateAuthority first("First Authority");
    const TestCertificateAuthority second("Second Authority");
    const testing_support::TemporaryDirectory directory;
    testing_support::writeFile(directory.file("both.pem"), first.certificatePem() + second.certificatePem());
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

    ASSERT_EQ(::mkfifo(directory.file("pipe.pem").c_str(), 0600), 0);
    testing_support::writeFile(directory.file("empty.pem"), "");
    for (const char* name : {"pipe.pem", "missing.pem", "empty.pem"}) {
        SCOPED_TRACE(name);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(holvex::http::createClientContext(directory.file(name)), Poco::Net::SSLContextException);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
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
    try {
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        session->receiveResponse(response);
        ADD_FAILURE() << "a server named 127.0.0.2 was trusted at 127.0.0.1";
    } catch (const Poco::Net::SSLException& error) {
        EXPECT_NE(error.displayText().find("Unacceptable certificate from 127.0.0.1"), std::string::npos)
            << error.displayText();
    }
    EXPECT_EQ(otherName.requestCount(), 0u);
}

} // namespace

namespace {

using testing_support::KeyAndCertificate;

/// A TLS 1.2 server for one connection that changes who it is once the client has checked it:
/// it presents the first certificate, reads the request's head, asks the client to renegotiate
/// and presents the second certificate in that handshake, then answers 200.
class RenegotiatingServer {
public:
    RenegotiatingServer(const KeyAndCertificate& first, const KeyAndCertificate& second)
        : listener_(Poco::Net::SocketAddress("127.0.0.1", 0)), first_(first), second_(second)
    {
        thread_ = std::thread([this] { serve(); });
    }
    ~RenegotiatingServer() { thread_.join(); }

    std::uint16_t port() const { return listener_.address().port(); }
    /// The client took the second certificate in a completed renegotiation.
    bool renegotiated() const { return renegotiated_; }

private:
    template <typename T, void (*Free)(T*)>
    using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

    static Owned<X509, X509_free> certificateOf(const KeyAndCertificate& pair)
    {
        const Owned<BIO, BIO_free_all> text(BIO_new_mem_buf(pair.certificatePem.data(), -1));
        return Owned<X509, X509_free>(PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr));
    }
    static Owned<EVP_PKEY, EVP_PKEY_free> keyOf(const KeyAndCertificate& pair)
    {
        const Owned<BIO, BIO_free_all> text(BIO_new_mem_buf(pair.privateKeyPem.data(), -1));
        return Owned<EVP_PKEY, EVP_PKEY_free>(PEM_read_bio_PrivateKey(text.get(), nullptr, nullptr, nullptr));
    }

    void serve()
    {
        if (!listener_.poll(Poco::Timespan(10, 0), Poco::Net::Socket::SELECT_READ)) {
            return;
        }
        Poco::Net::StreamSocket connection = listener_.acceptConnection();
        connection.setReceiveTimeout(Poco::Timespan(5, 0));
        const Owned<SSL_CTX, SSL_CTX_free> context(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
        const Owned<SSL, SSL_free> tls(SSL_new(context.get()));
        const auto firstCertificate = certificateOf(first_);
        const auto firstKey = keyOf(first_);
        SSL_use_certificate(tls.get(), firstCertificate.get());
        SSL_use_PrivateKey(tls.get(), firstKey.get());
        SSL_set_fd(tls.get(), static_cast<int>(connection.impl()->sockfd()));
        if (SSL_accept(tls.get()) != 1) {
            return;
        }
        std::string head;
        char byte = 0;
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            if (SSL_read(tls.get(), &byte, 1) != 1) {
                return;
            }
            head += byte;
        }
        const auto secondCertificate = certificateOf(second_);
        const auto secondKey = keyOf(second_);
        SSL_use_certificate(tls.get(), secondCertificate.get());
        SSL_use_PrivateKey(tls.get(), secondKey.get());
        if (SSL_renegotiate(tls.get()) != 1 || SSL_do_handshake(tls.get()) != 1) {
            return;
        }
        // The client's side of the new handshake arrives through reads; it sends no data.
        connection.setReceiveTimeout(Poco::Timespan(0, 100 * 1000));
        bool refused = false;
        const bool renegotiated = testing_support::pollUntil(
            [&] { return refused || SSL_renegotiate_pending(tls.get()) != 1; },
            [&] {
                char buffer[256];
                const int read = SSL_read(tls.get(), buffer, sizeof(buffer));
                const int error = read > 0 ? SSL_ERROR_NONE : SSL_get_error(tls.get(), read);
                refused = error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
            },
            std::chrono::seconds(5));
        if (refused || !renegotiated) {
            return;
        }
        renegotiated_ = true;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(tls.get(), answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(tls.get());
    }

    Poco::Net::ServerSocket listener_;
    const KeyAndCertificate first_;
    const KeyAndCertificate second_;
    std::atomic<bool> renegotiated_{false};
    std::thread thread_;
};

// The server's name is checked once, in the first handshake; a server that renegotiates could then
// present any certificate the authority signed. The client refuses a renegotiation.
TEST(ClientTlsContext, AServerThatRenegotiatesIsRefused)
{
    const TestCertificateAuthority authority;
    const testing_support::TemporaryDirectory directory;
    authority.writeTrustStore(directory.file("trust.pem"));
    // The second names the address only as a DNS name, which a first handshake refuses.
    RenegotiatingServer server(authority.issueNamedCertificate({"server", {}, {"127.0.0.1"}}),
                               authority.issueNamedCertificate({"127.0.0.1", {"127.0.0.1"}, {}}));
    holvex::http::BoundedSession session("127.0.0.1", server.port(),
                                         holvex::http::createClientContext(directory.file("trust.pem")));
    session.setTimeout(Poco::Timespan(5, 0));
    holvex::http::ConnectionCut cut;
    holvex::http::connectWithin(session, Poco::Timespan(10, 0), cut);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    EXPECT_THROW(session.receiveResponse(response), Poco::Exception);
    session.reset();
    EXPECT_FALSE(server.renegotiated());
}

} // namespace
