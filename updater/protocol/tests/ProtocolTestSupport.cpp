// The protocol tests' keys and byte helpers (updater/protocol/tests/ProtocolTestSupport.h).

#include "updater/protocol/tests/ProtocolTestSupport.h"

#include <QCoreApplication>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <sstream>
#include <stdexcept>

namespace protocol_test_support {

namespace {

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string writePem(EVP_PKEY* key, bool privateHalf)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    const int written = privateHalf ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                                    : PEM_write_bio_PUBKEY(bio.get(), key);
    if (written != 1) {
        throw std::runtime_error("cannot write a test key");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

KeyPointer generate(const char* type, const char* parameter)
{
    EVP_PKEY* key = type == std::string("RSA") ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                               : EVP_PKEY_Q_keygen(nullptr, nullptr, type, parameter);
    if (key == nullptr) {
        throw std::runtime_error("cannot generate a test key");
    }
    return KeyPointer(key, EVP_PKEY_free);
}

} // namespace

const TestKeyPair& testRsaKeys()
{
    static const TestKeyPair keys = [] {
        const KeyPointer key = generate("RSA", nullptr);
        return TestKeyPair{writePem(key.get(), true), writePem(key.get(), false)};
    }();
    return keys;
}

const std::string& testEcPrivateKeyPem()
{
    static const std::string text = writePem(generate("EC", "P-256").get(), true);
    return text;
}

holvex::security::RsaKey sharedTestKey()
{
    return holvex::security::RsaKey(std::string(testRsaKeys().privatePem), holvex::security::RsaKeyType::Private);
}

std::string bytes(const std::string& hexPairs)
{
    std::istringstream input(hexPairs);
    std::string result;
    std::string pair;
    while (input >> pair) {
        result.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    }
    return result;
}

std::string hex(const std::string& data)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char byte : data) {
        if (!text.empty()) {
            text.push_back(' ');
        }
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

void ensureCoreApplication()
{
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "updater_protocol_tests";
        static char* argv[] = {name, nullptr};
        static QCoreApplication application(argc, argv);
    }
}

} // namespace protocol_test_support
