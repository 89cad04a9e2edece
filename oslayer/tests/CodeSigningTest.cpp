#include "oslayer/CodeSigning.h"
#include "oslayer/seeds/CodeSigningSeeds.h"
#include "testing/CodeSigningFixtures.h"
#include "testing/FileContents.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace oslayer;

namespace {

class CodeSigningTest : public ::testing::Test {
protected:
    std::string program(const std::string& name, const std::string& content = "program bytes\n")
    {
        const std::string path = folder_.file(name);
        testing_support::writeFile(path, content);
        return path;
    }

    testing_support::TemporaryMachineRoot root_;
    testing_support::TemporaryDirectory folder_;
    testing_support::CodeSigningFixtures fixtures_;
};

TEST_F(CodeSigningTest, SignerCertificateAndTrust)
{
    const std::string signer = fixtures_.issueSigner("ORV Test Publisher", "1A2B");
    const std::string file = program("signed.exe");
    fixtures_.sign(file, signer);

    SignerCertificate certificate;
    ASSERT_TRUE(querySignerCertificate(file, certificate)) << std::hex << getLastError();
    EXPECT_EQ(certificate.subject, "ORV Test Publisher");
    EXPECT_EQ(certificate.issuer, "ORV Test Code Root");
    EXPECT_EQ(certificate.serialNumber, (std::vector<std::uint8_t>{0x1A, 0x2B}));

    // No trust root configured yet.
    EXPECT_EQ(verifyFileTrust(file), CERT_E_UNTRUSTEDROOT);
    ASSERT_EQ(testing_support::runTool({"codesigning", "trust", fixtures_.rootCertificateFile()}).exitCode, 0);
    EXPECT_EQ(codeSigningTrustRoot(), fixtures_.rootCertificateFile());
    EXPECT_EQ(verifyFileTrust(file), 0u);

    std::ofstream(file, std::ios::app) << "changed";
    EXPECT_EQ(verifyFileTrust(file), TRUST_E_BAD_DIGEST);
    EXPECT_EQ(getLastError(), TRUST_E_BAD_DIGEST);
}

TEST_F(CodeSigningTest, FailuresOfTheSignatureItself)
{
    seedCodeSigningTrustRoot(fixtures_.rootCertificateFile());
    SignerCertificate certificate;

    const std::string unsigned_ = program("unsigned.exe");
    EXPECT_FALSE(querySignerCertificate(unsigned_, certificate));
    EXPECT_EQ(getLastError(), CRYPT_E_NO_MATCH);
    EXPECT_EQ(verifyFileTrust(unsigned_), TRUST_E_NOSIGNATURE);

    EXPECT_FALSE(querySignerCertificate(folder_.file("missing.exe"), certificate));
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);

    const std::string garbage = program("garbage.exe");
    testing_support::writeFile(garbage + ".sig", std::string("\x30\x82\xff\xff not der", 12));
    EXPECT_FALSE(querySignerCertificate(garbage, certificate));
    EXPECT_EQ(getLastError(), CRYPT_E_BAD_MSG);

    // A signature file that is a link or a folder is no signature.
    const std::string linked = program("linked.exe");
    const std::string real = fixtures_.issueSigner("ORV Test Publisher", "01");
    const std::string other = program("other.exe");
    fixtures_.sign(other, real);
    std::filesystem::create_symlink(other + ".sig", linked + ".sig");
    EXPECT_FALSE(querySignerCertificate(linked, certificate));
    EXPECT_EQ(getLastError(), CRYPT_E_NO_MATCH);
    std::filesystem::create_directory(garbage + "2.sig");
    EXPECT_EQ(verifyFileTrust(garbage + "2"), TRUST_E_NOSIGNATURE);

    const std::string selfSigned = fixtures_.issueSelfSignedSigner("ORV Test Publisher", "02");
    const std::string stranger = program("stranger.exe");
    fixtures_.sign(stranger, selfSigned);
    EXPECT_EQ(verifyFileTrust(stranger), CERT_E_CHAINING);
}

} // namespace
