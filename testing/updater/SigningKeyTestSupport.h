#pragma once
// Manifest signing keys for tests: 4096-bit key pairs made with the openssl program at test time,
// as the release key is, and signatures made as the release tools make them. No key is kept.

#include "testing/FileContents.h"
#include "testing/TemporaryDirectory.h"
#include "testing/ToolRunner.h"
#include "updater/protocol/RsaKey.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace updater_test {

/// Runs /usr/bin/openssl with the arguments and input; its standard output.
inline std::string runOpenssl(const std::vector<std::string>& arguments, const std::string& input = {})
{
    const testing_support::ToolResult result = testing_support::runProgram("/usr/bin/openssl", arguments, input);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

/// A key pair kept in a folder of its own for the test run and removed with the object.
class SigningKey {
public:
    explicit SigningKey(const std::string& name)
        : folder_("orv-signing-" + name)
    {
        runOpenssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096", "-out", privatePath()});
        publicPem_ = runOpenssl({"pkey", "-in", privatePath(), "-pubout"});
    }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    /// The text's signature as the release tools make it: `openssl dgst -sha256 -sign`, then Base64
    /// with a line break after every 64 characters (or on one line).
    std::string sign(const std::string& text, bool oneLine = false) const
    {
        const std::string signature = runOpenssl({"dgst", "-sha256", "-sign", privatePath()}, text);
        return oneLine ? runOpenssl({"base64", "-A"}, signature) : runOpenssl({"base64"}, signature);
    }

    holvex::security::RsaKey publicKey() const
    {
        return holvex::security::RsaKey(std::string(publicPem_), holvex::security::RsaKeyType::Public);
    }
    std::string privatePem() const { return testing_support::readFile(privatePath()); }

private:
    std::string privatePath() const { return folder_.file("private.pem"); }

    testing_support::TemporaryDirectory folder_;
    std::string publicPem_;
};

// Made on first use: a 4096-bit key takes a moment, and each test runs in a process of its own.
inline const SigningKey& signerKey()
{
    static const SigningKey key("signer");
    return key;
}

inline const SigningKey& strangerKey()
{
    static const SigningKey key("stranger");
    return key;
}

} // namespace updater_test
