#include "connection/TlsClientContext.h"

#include "foundation/files/FileReading.h"

#include <Poco/Net/SSLException.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace holvex::http {

namespace {

/// Adds every certificate of the PEM text to the context's store; the number added.
int addAuthorities(Poco::Net::Context& context, const std::string& pem)
{
    const std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                          &BIO_free);
    if (!input) {
        return 0;
    }
    X509_STORE* const store = SSL_CTX_get_cert_store(context.sslContext());
    int added = 0;
    while (X509* const raw = PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)) {
        const std::unique_ptr<X509, decltype(&X509_free)> certificate(raw, &X509_free);
        if (X509_STORE_add_cert(store, certificate.get()) == 1) {
            ++added;
        }
    }
    // The end of the text is reported as an error too; none of them concerns a later call.
    ERR_clear_error();
    return added;
}

} // namespace

Poco::Net::Context::Ptr createClientContext(const std::string& trustStorePath)
{
    // CLIENT_USE negotiates the highest protocol both sides speak; strict verification also checks
    // the host name of loopback servers, which relaxed verification skips.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", "",
                                                             Poco::Net::Context::VERIFY_STRICT, 9, false,
                                                             clientCipherList);
    // The server's name is checked after the first handshake only; a renegotiation could bring
    // another certificate of the same authorities.
    SSL_CTX_set_options(context->sslContext(), SSL_OP_NO_RENEGOTIATION);
    if (trustStorePath.empty()) {
        return context;
    }
    // Read by the reader that opens the path once and refuses a pipe or device there, which the
    // TLS library's own open would wait on for good.
    const fundamentals::Optional<std::string> pem = file_system::readFile(trustStorePath);
    if (!pem.hasValue() || addAuthorities(*context, pem.value()) == 0) {
        throw Poco::Net::SSLContextException("Cannot load CA file/directory at " + trustStorePath);
    }
    return context;
}

} // namespace holvex::http
