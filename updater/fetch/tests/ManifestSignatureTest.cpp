// updater/fetch/ManifestSignature.h: manifest signatures and the public key.

#include "updater/fetch/ManifestSignature.h"

#include "testing/FileContents.h"
#include "testing/updater/SigningKeyTestSupport.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>
#include <vector>

namespace {

using holvex::security::decodeBase64;
using holvex::security::manifestPublicKey;
using holvex::security::RsaKey;
using holvex::security::RsaKeyType;
using holvex::security::verifySignature;
using updater_test::SigningKey;
using updater_test::signerKey;
using updater_test::strangerKey;
using updater_test::tracedMessage;

const std::string manifest = R"({"version":"1.2.3.4","baseURI":"https://cdn.example.test/","files":[]})"
                             "\n";

class ManifestSignatureTest : public ::testing::Test {
protected:
    const SigningKey* signer = &signerKey();
};

TEST_F(ManifestSignatureTest, SignatureOfTheTextVerifiesWithOrWithoutLineBreaks)
{
    const std::string wrapped = signer->sign(manifest);
    ASSERT_NE(wrapped.find('\n'), wrapped.size() - 1) << "a 512-byte signature spans several lines";
    const std::string oneLine = signer->sign(manifest, true);
    ASSERT_EQ(oneLine.find('\n'), std::string::npos);

    EXPECT_TRUE(verifySignature(wrapped, manifest, signer->publicKey()));
    EXPECT_TRUE(verifySignature(oneLine, manifest, signer->publicKey()));
    EXPECT_TRUE(verifySignature(oneLine + "\n", manifest, signer->publicKey()));
    EXPECT_TRUE(verifySignature(signer->sign(""), "", signer->publicKey()));
}

TEST_F(ManifestSignatureTest, ChangedTextOtherKeyOrChangedSignatureDoesNotVerify)
{
    const std::string signature = signer->sign(manifest);
    std::string flipped = manifest;
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    EXPECT_FALSE(verifySignature(signature, flipped, signer->publicKey()));
    EXPECT_FALSE(verifySignature(signature, manifest + " ", signer->publicKey()));
    EXPECT_FALSE(verifySignature(strangerKey().sign(manifest), manifest, signer->publicKey()));
    EXPECT_FALSE(verifySignature(signature, manifest, strangerKey().publicKey()));
    // The built-in key is none of the test keys.
    EXPECT_FALSE(verifySignature(signature, manifest));

    // One bit of the signature itself changed, re-encoded.
    std::string bytes = decodeBase64(signature);
    bytes[100] = static_cast<char>(bytes[100] ^ 0x80);
    EXPECT_FALSE(verifySignature(updater_test::runOpenssl({"base64", "-A"}, bytes), manifest, signer->publicKey()));
    // Nothing is left queued to show up in later OpenSSL messages.
    EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST_F(ManifestSignatureTest, SignatureThatCannotBeCheckedThrowsOrIsRefused)
{
    const std::string oneLine = signer->sign(manifest, true);
    const RsaKey key = signer->publicKey();
    const auto failure = [&](const std::string& signature) {
        return tracedMessage([&] { verifySignature(signature, manifest, key); });
    };
    EXPECT_EQ(failure(""), "Failed to read BIO data from Base-64 encoded message, 0.");
    EXPECT_EQ(failure("%%%% not base64 %%%%"), "Failed to read BIO data from Base-64 encoded message, 0.");
    EXPECT_EQ(failure("=="), "Failed to read BIO data from Base-64 encoded message, 0.");

    // Shorter than the key's modulus: OpenSSL reports it as not matching.
    EXPECT_FALSE(verifySignature(oneLine.substr(0, oneLine.size() / 2), manifest, key));
    EXPECT_FALSE(verifySignature("AAAA", manifest, key));
    // Longer than the modulus.
    EXPECT_FALSE(verifySignature(oneLine + oneLine, manifest, key));
    // A large text of Base64 characters only (8 MB).
    EXPECT_FALSE(verifySignature(std::string(8 << 20, 'A'), manifest, key));
}

TEST_F(ManifestSignatureTest, KeyMustReadAsAPublicKey)
{
    // A private key's text handed as the key to check with is no public key.
    const RsaKey privateKey(signer->privatePem(), RsaKeyType::Private);
    EXPECT_EQ(tracedMessage([&] { verifySignature(signer->sign(manifest), manifest, privateKey); }),
              "Failed to read the key BIO into the RSA object.");
}

TEST(ManifestPublicKey, IsTheConfiguredPemFile)
{
    EXPECT_EQ(manifestPublicKey().text(), "\n" + testing_support::readFile(ORV_MANIFEST_PUBLIC_KEY_FILE));
    EXPECT_EQ(&manifestPublicKey(), &manifestPublicKey());
    EXPECT_NE(holvex::security::readRsaPublicKey(manifestPublicKey().text()), nullptr);
}

TEST(DecodeBase64, DecodesExactBytes)
{
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"aGVsbG8=", "hello"},
        {"aGVsbG8hIQ==", "hello!!"},
        {"aGVsbG8h", "hello!"},
        {"aGVs\nbG8h\n", "hello!"},
        {"aGVs\r\nbG8h", "hello!"},
        {std::string(4000, '/'), std::string(3000, '\xff')},
        {"AP8=", std::string("\x00\xff", 2)},
        {std::string(4000, '/') + "\n", std::string(3000, '\xff')},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(decodeBase64(c.text) == c.bytes) << c.text.substr(0, 80);
    }
}

TEST(DecodeBase64, TextsWithoutBytesThrow)
{
    for (const std::string& text : std::vector<std::string>{"", "=", "==", "A", "\n", "*&^%", std::string("\0\0\0\0", 4)}) {
        EXPECT_EQ(tracedMessage([&] { decodeBase64(text); }), "Failed to read BIO data from Base-64 encoded message, 0.")
            << text;
    }
}

} // namespace
