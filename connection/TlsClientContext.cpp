#include "connection/TlsClientContext.h"

#include "foundation/files/FileReading.h"

#include <Poco/Crypto/OpenSSLInitializer.h>
#include <Poco/Net/SSLException.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <system_error>

namespace holvex::http {

namespace {

/// The preparation that a new context waits for, if any.
std::mutex preparationMutex;
TlsLibraryPreparation* currentPreparation = nullptr; // guarded by preparationMutex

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

TlsLibraryPreparation::TlsLibraryPreparation(std::function<void()> alsoPrepare)
{
    const std::lock_guard lock(preparationMutex);
    try {
        thread_ = std::thread([this, alsoPrepare = std::move(alsoPrepare)] {
            bool initialised = false;
            try {
                Poco::Crypto::OpenSSLInitializer::initialize();
                initialised = true;
            } catch (...) {
                // The first context tries again, and reports what fails.
            }
            {
                const std::lock_guard ready(mutex_);
                initialised_ = initialised;
                done_ = true;
            }
            ready_.notify_all();
            if (alsoPrepare) {
                try {
                    alsoPrepare();
                } catch (...) {
                    // Made again, and reported, where it is needed.
                }
            }
        });
    } catch (const std::system_error&) {
        // No thread: the first context sets the library up itself.
        return;
    }
    currentPreparation = this;
}

TlsLibraryPreparation::~TlsLibraryPreparation()
{
    {
        // Once out of the list, no context waits for it any more.
        const std::lock_guard lock(preparationMutex);
        if (currentPreparation == this) {
            currentPreparation = nullptr;
        }
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    if (initialised_) {
        Poco::Crypto::OpenSSLInitializer::uninitialize();
    }
}

void TlsLibraryPreparation::waitForLibrary()
{
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return done_; });
}

Poco::Net::Context::Ptr createClientContext(const std::string& trustStorePath)
{
    {
        // The library is set up once, by the preparation when there is one.
        const std::lock_guard lock(preparationMutex);
        if (currentPreparation != nullptr) {
            currentPreparation->waitForLibrary();
        }
    }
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
