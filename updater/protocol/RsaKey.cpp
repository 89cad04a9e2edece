/*
 * Reads PEM key texts into OpenSSL keys, accepts them only when they are RSA keys, and overwrites
 * key text before its holder lets go of it. Both readers take the same path: the text is wrapped
 * in a memory BIO, OpenSSL parses it, the BIO is freed and the algorithm is checked. RsaKey sends
 * its text down this path on construction, keeps the parsed form of a public key only, and wipes
 * the text when parsing fails, before move assignment replaces it and on destruction.
 */
#include "updater/protocol/RsaKey.h"

#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <limits>
#include <mutex>
#include <random>

namespace holvex::security {

namespace {

// Shared by the size check, the algorithm check and the type switch, so callers see one message
// for a text that is too long, malformed or not RSA.
constexpr const char* readFailure = "Failed to read the key BIO into the RSA object.";

// Refuses every password request, so an encrypted key fails to read instead of prompting on the
// terminal.
int noPassword(char*, int, int, void*)
{
    return -1;
}

struct BioDeleter {
    void operator()(BIO* bio) const noexcept
    {
        if (BIO_free(bio) != 1) {
            logging::logWarning("Failed to free BIO key.");
        }
    }
};

std::unique_ptr<BIO, BioDeleter> memoryBio(const std::string& text)
{
    // BIO_new_mem_buf takes the length as an int and reads a negative one as "up to the
    // terminating NUL", so a larger size must not reach the cast.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw error_handling::TracedError(readFailure);
    }
    // The BIO reads the string's own bytes without copying them, so the text has to outlive it.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        throw error_handling::TracedError("Failed to allocate memory for BIO object.");
    }
    return bio;
}

RsaKeyHandle requireRsa(RsaKeyHandle key)
{
    if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
        // A failed parse leaves its errors in this thread's OpenSSL queue, where a later
        // openSslErrors() would report them as its own.
        ERR_clear_error();
        throw error_handling::TracedError(readFailure);
    }
    return key;
}

std::mutex& seedingMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

void EvpKeyDeleter::operator()(evp_pkey_st* key) const noexcept
{
    EVP_PKEY_free(key);
}

RsaKeyHandle readRsaPrivateKey(const std::string& text)
{
    auto bio = memoryBio(text);
    RsaKeyHandle key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
    bio.reset();
    return requireRsa(std::move(key));
}

RsaKeyHandle readRsaPublicKey(const std::string& text)
{
    auto bio = memoryBio(text);
    RsaKeyHandle key(PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassword, nullptr));
    bio.reset();
    return requireRsa(std::move(key));
}

RsaKeyHandle readRsaKey(const std::string& text, RsaKeyType type)
{
    switch (type) {
    case RsaKeyType::Private:
        return readRsaPrivateKey(text);
    case RsaKeyType::Public:
        return readRsaPublicKey(text);
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    throw error_handling::TracedError(readFailure);
}

std::string openSslErrors()
{
    std::string joined;
    char buffer[1024];
    // The first error's text is taken even from an empty queue, as the callers expect some text.
    unsigned long error = ERR_get_error();
    ERR_error_string_n(error, buffer, sizeof buffer);
    joined += buffer;
    while ((error = ERR_get_error()) != 0) {
        ERR_error_string_n(error, buffer, sizeof buffer);
        joined += ", ";
        joined += buffer;
    }
    return joined;
}

void wipeText(std::string& text) noexcept
{
    std::mt19937_64 generator;
    try {
        std::random_device device;
        const std::lock_guard<std::mutex> lock(seedingMutex());
        generator.seed(device());
    } catch (...) {
        // Without a random device the default seed still overwrites the text.
    }
    std::uniform_int_distribution<int> character(1, 127);
    // Writes through a volatile pointer, so the stores are not dropped as dead before the free.
    volatile char* bytes = text.data();
    for (std::size_t index = 0; index < text.size(); ++index) {
        bytes[index] = static_cast<char>(character(generator));
    }
}

RsaKey::RsaKey(std::string&& text, RsaKeyType type) : text_(std::move(text))
{
    // A constructor that throws never runs the destructor, so the text has to be wiped here before
    // the error goes on.
    try {
        RsaKeyHandle parsed = readRsaKey(text_, type);
        if (type == RsaKeyType::Public) {
            publicKey_ = std::move(parsed);
        }
    } catch (...) {
        wipe();
        throw;
    }
}

RsaKey::RsaKey(RsaKey&& other) noexcept : text_(std::move(other.text_)), publicKey_(std::move(other.publicKey_))
{
    other.text_.clear();
}

RsaKey& RsaKey::operator=(RsaKey&& other) noexcept
{
    if (this != &other) {
        // The old text is overwritten first, because the assignment below may free or replace its
        // buffer.
        wipe();
        text_ = std::move(other.text_);
        other.text_.clear();
        publicKey_ = std::move(other.publicKey_);
    }
    return *this;
}

RsaKey::~RsaKey()
{
    wipe();
}

void RsaKey::wipe() noexcept
{
    wipeText(text_);
}

} // namespace holvex::security
