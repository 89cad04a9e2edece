/*
 * Computes, attaches and checks the HMAC of a message body. Signing and verifying both go through
 * messageAuthenticationCode, so the two sides compare the same hexadecimal text. The two public
 * verifiers share verifyAgainst: one offers it just the received bytes, the other also a fresh
 * serialisation of the parsed message. A computation failure is thrown to a signer but turns into
 * a failed verification for a verifier.
 */
#include "updater/protocol/MessageAuthentication.h"

#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"

#include <google/protobuf/message_lite.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <utility>

namespace holvex::service_message_interchange {

namespace {

// SHA-512 yields 64 bytes, written as 128 hexadecimal characters.
constexpr std::size_t hmacLength = 64;

// Which of the candidate contents the header's HMAC must match; logs the failures.
bool verifyAgainst(const quv::protocols::pb::Header& header, std::string_view first, const std::string* second,
                   const security::RsaKey& key, std::string_view messageName)
{
    // An unset sub-message would read as a default one with an empty HMAC; the explicit tests give
    // each omission its own log line.
    if (!header.has_authentication_code()) {
        logging::logError("Failed missing 'authentication_code' in '{}'.", messageName);
        return false;
    }
    if (!header.authentication_code().has_hmac()) {
        logging::logError("Failed missing 'hmac' value in '{}'.", messageName);
        return false;
    }
    const std::string& received = header.authentication_code().hmac();
    const auto matches = [&](std::string_view content) {
        const std::string expected = messageAuthenticationCode(content, key);
        // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
        // both buffers.
        return received.size() == expected.size()
            && CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
    };
    try {
        // The second form is computed only if the first fails and the two differ, which spares a
        // pointless second HMAC.
        if (matches(first) || (second != nullptr && *second != first && matches(*second))) {
            return true;
        }
    } catch (const error_handling::TracedError& error) {
        // Falls through to the failure below: a code that could not be computed never counts as a
        // match.
        logging::logError("Could not compute the authentication code of '{}': {}", messageName, error.message());
    }
    logging::logError("Failed verification in message '{}'.", messageName);
    return false;
}

} // namespace

std::string messageAuthenticationCode(std::string_view content, const security::RsaKey& key)
{
    std::array<unsigned char, hmacLength> mac{};
    std::size_t macLength = 0;
    const std::string& keyText = key.text();
    // An empty content is hashed as the empty message; OpenSSL wants a valid pointer for it.
    static const unsigned char nothing = 0;
    const unsigned char* data = content.empty() ? &nothing : reinterpret_cast<const unsigned char*>(content.data());
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA512", nullptr, keyText.data(), keyText.size(), data,
                  content.size(), mac.data(), mac.size(), &macLength)
            == nullptr
        || macLength != hmacLength) {
        throw error_handling::TracedError("Failed to compute the message authentication code, "
                                          + security::openSslErrors() + ".");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * hmacLength);
    for (const unsigned char byte : mac) {
        // High half first: 0xa7 becomes "a7".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

void signHeader(std::string_view body, const security::RsaKey& key, quv::protocols::pb::Header& header)
{
    // Computed before the old code is cleared, so a throw leaves the header as it was.
    std::string hmac = messageAuthenticationCode(body, key);
    header.clear_authentication_code();
    header.mutable_authentication_code()->set_hmac(std::move(hmac));
}

bool verifyMessageAuthentication(const quv::protocols::pb::Header& header, std::string_view content,
                                 const security::RsaKey& key, std::string_view messageName)
{
    return verifyAgainst(header, content, nullptr, key, messageName);
}

bool verifyMessageAuthentication(const quv::protocols::pb::Header& header, std::string_view receivedBody,
                                 const google::protobuf::MessageLite& parsed, const security::RsaKey& key,
                                 std::string_view messageName)
{
    // Serialising again can give other bytes than arrived, for example when the peer wrote the
    // fields in another order.
    const std::string serialised = parsed.SerializeAsString();
    return verifyAgainst(header, receivedBody, &serialised, key, messageName);
}

} // namespace holvex::service_message_interchange
