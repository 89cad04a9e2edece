#include "updater/fetch/ManifestSignature.h"

#include "foundation/TracedError.h"
#include "updater/fetch/GeneratedManifestPublicKey.h"

#include <fmt/format.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>

namespace holvex::security {

namespace {

using error_handling::TracedError;

struct BioChainDeleter {
    void operator()(BIO* bio) const noexcept { BIO_free_all(bio); }
};
using BioChain = std::unique_ptr<BIO, BioChainDeleter>;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

// An upper bound of the decoded size: three bytes for every four characters, less the padding. The
// padding is only taken off what it can be taken from, so a text of bare "=" reserves no less than
// nothing.
std::size_t decodedCapacity(const std::string& text)
{
    std::size_t padding = 0;
    if (text.size() >= 2) {
        padding = text.compare(text.size() - 2, 2, "==") == 0 ? 2 : (text.back() == '=' ? 1 : 0);
    }
    const std::size_t whole = text.size() * 3 / 4;
    return (whole > padding ? whole - padding : 0) + 1;
}

} // namespace

std::string decodeBase64(const std::string& text)
{
    BioChain filter(BIO_new(BIO_f_base64()));
    if (!filter) {
        throw TracedError("Failed to allocate for decoded Base-64 object.");
    }
    // Signature files break their lines every 64 characters, or not at all. The filter's line mode
    // drops a last line without a line break and cuts long lines short, so the text is decoded as
    // one line with its line breaks taken out.
    BIO_set_flags(filter.get(), BIO_FLAGS_BASE64_NO_NL);
    std::string line;
    line.reserve(text.size());
    for (const char character : text) {
        if (character != '\n' && character != '\r') {
            line += character;
        }
    }
    // A memory BIO counts its bytes in an int: a longer text is no signature and cannot be wrapped.
    if (line.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw TracedError("Failed to create the BIO decoding object.");
    }
    BioChain source(BIO_new_mem_buf(line.data(), static_cast<int>(line.size())));
    if (!source) {
        throw TracedError("Failed to create the BIO decoding object.");
    }
    BioChain chain(BIO_push(filter.get(), source.get()));
    if (!chain) {
        throw TracedError("Failed to create the appended BIO decoding object.");
    }
    filter.release();
    source.release();

    std::string decoded(decodedCapacity(line), '\0');
    const int capacity = static_cast<int>(decoded.size());
    int count = 0;
    int result = 0;
    // The filter may hand the output over in parts; reading stops at the end of the text or when it
    // fails.
    while (count < capacity) {
        do {
            result = BIO_read(chain.get(), decoded.data() + count, capacity - count);
        } while (result <= 0 && BIO_should_retry(chain.get()));
        if (result <= 0) {
            break;
        }
        count += result;
    }
    if (count <= 0) {
        ERR_clear_error();
        throw TracedError(fmt::format("Failed to read BIO data from Base-64 encoded message, {}.", result));
    }
    decoded.resize(static_cast<std::size_t>(count));
    return decoded;
}

const RsaKey& manifestPublicKey()
{
    // Made on first use rather than among the static objects, so a key that does not read ends in
    // the caller's error handling instead of before the program's entry function.
    static const RsaKey key(std::string(generated::manifestPublicKeyText), RsaKeyType::Public);
    return key;
}

bool verifySignature(const std::string& signatureBase64, const std::string& signedText, const RsaKey& key)
{
    // Errors left queued by earlier calls on this thread would otherwise show in our messages.
    ERR_clear_error();
    const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context) {
        throw TracedError("Failed to create verification context object.");
    }
    // A public key comes parsed; any other is read as one here (and refused when it is none).
    RsaKeyHandle readKey;
    evp_pkey_st* publicKey = key.publicKey();
    if (publicKey == nullptr) {
        readKey = readRsaPublicKey(key.text());
        publicKey = readKey.get();
    }

    int result = EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, publicKey);
    if (result <= 0) {
        throw TracedError(fmt::format("Failed to initialise verification digest object, result {}, {}.", result,
                                      openSslErrors()));
    }
    result = EVP_DigestVerifyUpdate(context.get(), signedText.data(), signedText.size());
    if (result <= 0) {
        throw TracedError(
            fmt::format("Failed to add text to verification digest object, result {}, {}.", result, openSslErrors()));
    }
    const std::string signature = decodeBase64(signatureBase64);
    result = EVP_DigestVerifyFinal(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                   signature.size());
    if (result == 1) {
        return true;
    }
    if (result == 0) {
        // A signature that does not match leaves its reason queued; it is an answer, not a failure.
        ERR_clear_error();
        return false;
    }
    throw TracedError(
        fmt::format("Failed to verify signature, authentication status {}, {}.", result, openSslErrors()));
}

} // namespace holvex::security
