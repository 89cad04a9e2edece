// oslayer/security/CodeSigning.h: signer certificates, signature failures, usages and timestamps.

#include "oslayer/security/CodeSigning.h"
#include "oslayer/seeds/CodeSigningSeeds.h"
#include "testing/CodeSigningFixtures.h"
#include "testing/FileContents.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

using namespace oslayer;

namespace {

// Signs small files with certificates issued on the spot and checks which codes the signer query
// and the trust check give for them. The fixture supplies a machine root, a folder and a
// certificate issuer; a test writes a program, signs it, which leaves a .sig file beside it, and
// then asks about that path. The trust root and the clock are machine state shared by the library
// calls and the codesigning tool, so each has to be set before the checks that depend on it.
// Results are compared both as return values and through getLastError.
class CodeSigningTest : public ::testing::Test {
protected:
    std::string program(const std::string& name, const std::string& content = "program bytes\n")
    {
        const std::string path = folder_.file(name);
        testing_support::writeFile(path, content);
        return path;
    }

    // Declared first, so the machine root is in place before the folder and the fixtures are built
    // and goes away after them.
    testing_support::TemporaryMachineRoot root_;
    testing_support::TemporaryDirectory folder_;
    testing_support::CodeSigningFixtures fixtures_;
};

TEST_F(CodeSigningTest, SignerCertificateAndTrust)
{
    // The subject is given with the country first and the common name last; the query below
    // returns the parts in the opposite order, CN first. The plus sign puts OU and L into one RDN.
    const std::string signer = fixtures_.issue({"/C=DE/O=Orv, Inc./OU=Builds+L=Köln/CN=ORV Test Publisher"}, "1A2B");
    const std::string file = program("signed.exe");
    fixtures_.sign(file, signer);

    SignerCertificate certificate;
    // Reading the signer needs no trust root: this succeeds while the trust check below still
    // refuses the same file.
    ASSERT_TRUE(querySignerCertificate(file, certificate)) << std::hex << getLastError();
    EXPECT_EQ(certificate.subject, "ORV Test Publisher");
    EXPECT_EQ(certificate.issuer, "ORV Test Code Root");
    // Every RDN, the multi-valued one too; the comma inside a value escaped, so no one value can
    // spell another subject.
    EXPECT_EQ(certificate.distinguishedName, "CN=ORV Test Publisher,OU=Builds+L=Köln,O=Orv\\, Inc.,C=DE");
    // The serial issued as the hex text 1A2B comes back as bytes, high byte first.
    EXPECT_EQ(certificate.serialNumber, (std::vector<std::uint8_t>{0x1A, 0x2B}));

    // No trust root configured yet.
    EXPECT_EQ(verifyFileTrust(file), CERT_E_UNTRUSTEDROOT);
    // Set through the tool and read back through the library, which shows that both work on the
    // same stored root.
    ASSERT_EQ(testing_support::runTool({"codesigning", "trust", fixtures_.rootCertificateFile()}).exitCode, 0);
    EXPECT_EQ(codeSigningTrustRoot(), fixtures_.rootCertificateFile());
    EXPECT_EQ(verifyFileTrust(file), 0u);

    // Only the program changes, its signature stays as it was, so the digest no longer matches.
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // check.
    std::ofstream(file, std::ios::app) << "changed";
    EXPECT_EQ(verifyFileTrust(file), TRUST_E_BAD_DIGEST);
    EXPECT_EQ(getLastError(), TRUST_E_BAD_DIGEST);
}

TEST_F(CodeSigningTest, FailuresOfTheSignatureItself)
{
    // With the root in place from the start, the failures below come from the signature and not
    // from a missing root.
    seedCodeSigningTrustRoot(fixtures_.rootCertificateFile());
    SignerCertificate certificate;

    const std::string unsigned_ = program("unsigned.exe");
    EXPECT_FALSE(querySignerCertificate(unsigned_, certificate));
    EXPECT_EQ(getLastError(), CRYPT_E_NO_MATCH);
    EXPECT_EQ(verifyFileTrust(unsigned_), TRUST_E_NOSIGNATURE);

    // A missing program is told apart from one that exists without a signature.
    EXPECT_FALSE(querySignerCertificate(folder_.file("missing.exe"), certificate));
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);

    const std::string garbage = program("garbage.exe");
    // A signature file is present but cannot be parsed, which must give another code than having
    // none.
    testing_support::writeFile(garbage + ".sig", std::string("\x30\x82\xff\xff not der", 12));
    EXPECT_FALSE(querySignerCertificate(garbage, certificate));
    EXPECT_EQ(getLastError(), CRYPT_E_BAD_MSG);

    // A signature file that is a link or a folder is no signature.
    const std::string linked = program("linked.exe");
    const std::string real = fixtures_.issueSigner("ORV Test Publisher", "01");
    const std::string other = program("other.exe");
    fixtures_.sign(other, real);
    // The link leads to a good signature, and linked.exe and other.exe hold the same default
    // bytes. Following the link would therefore find a matching signature; the refusal can only
    // come from the link itself.
    std::filesystem::create_symlink(other + ".sig", linked + ".sig");
    EXPECT_FALSE(querySignerCertificate(linked, certificate));
    EXPECT_EQ(getLastError(), CRYPT_E_NO_MATCH);
    std::filesystem::create_directory(garbage + "2.sig");
    EXPECT_EQ(verifyFileTrust(garbage + "2"), TRUST_E_NOSIGNATURE);

    // A configured root whose file does not exist counts as no trusted root, even for a properly
    // signed program.
    seedCodeSigningTrustRoot(folder_.file("no-such-root.pem"));
    EXPECT_EQ(verifyFileTrust(other), CERT_E_UNTRUSTEDROOT);
    // Put back, so that the next case fails for its chain and not for the root.
    seedCodeSigningTrustRoot(fixtures_.rootCertificateFile());

    // Carries the familiar publisher name but was not issued by the root: the name alone earns no
    // trust, and the code differs from that of an untrusted root.
    const std::string selfSigned = fixtures_.issueSelfSignedSigner("/CN=ORV Test Publisher", "02");
    const std::string stranger = program("stranger.exe");
    fixtures_.sign(stranger, selfSigned);
    EXPECT_EQ(verifyFileTrust(stranger), CERT_E_CHAINING);
}

/// What a signature's certificate usages and timestamp make of it, at the machine's clock, three years
/// on and three years back: signing certificates valid for a day from now, time-stamping authorities
/// for ten years unless told.
TEST_F(CodeSigningTest, UsagesAndTimestampsDecideTrustAtTheMachinesClock)
{
    seedCodeSigningTrustRoot(fixtures_.rootCertificateFile());
    const std::string maker = fixtures_.issue({"/O=Falkrin Orv/CN=Falkrin Orv"}, "1001");
    const std::string authority = fixtures_.issueTimeStampingAuthority("ORV Test Time", "5001");
    // The last argument shortens the lifetime to one day, the same as that of the signing
    // certificates.
    const std::string lapsingAuthority = fixtures_.issueTimeStampingAuthority("ORV Test Time", "5002", 1);
    // A second set of fixtures with a root of its own that is never configured as trusted. Its
    // authority has the same name and serial as the good one, so only the issuer tells them apart.
    testing_support::CodeSigningFixtures otherRoot;
    const std::string strangeAuthority = otherRoot.issueTimeStampingAuthority("ORV Test Time", "5001");
    // Keeps the subject fixed and varies just the usages, so a different verdict can only stem
    // from those; the serial keeps the certificates distinct.
    const auto usage = [this](const std::string& keyUsage, const std::string& extendedUsage,
                              const std::string& serial) {
        return fixtures_.issue({"/O=Falkrin Orv/CN=Falkrin Orv", keyUsage, extendedUsage}, serial);
    };
    const std::string serverAuth = usage("critical,digitalSignature", "serverAuth", "1002");
    const std::string noExtendedUsage = usage("critical,digitalSignature", "", "1003");
    const std::string noDigitalSignature = usage("critical,nonRepudiation", "codeSigning", "1004");
    const std::string noKeyUsage = usage("", "codeSigning", "1005");
    // Every certificate is valid from before now.
    const auto now = std::chrono::system_clock::now();

    // The name goes into the content so that each file gets its own bytes. With equal bytes, one
    // signer could produce equal signatures, and the token taken from another file would then fit.
    // The path is returned so that the call can be nested in a timestamp call.
    const auto signedBy = [&](const std::string& name, const std::string& signer) {
        const std::string file = program(name, "updater bytes of " + name);
        fixtures_.sign(file, signer);
        return file;
    };
    // Has to be signed before stamp-of-another.exe is made, which takes its token from this file's
    // signature.
    signedBy("plain.exe", maker);
    fixtures_.timestamp(signedBy("stamped.exe", maker), authority, now);
    // Stamped a day after the certificate ran out: the signature was made too late.
    fixtures_.timestamp(signedBy("stamped-late.exe", maker), authority, now + std::chrono::hours(48));
    otherRoot.timestamp(signedBy("stamped-by-stranger.exe", maker), strangeAuthority, now);
    // The authority's certificate runs out with the signer's: its stamp still holds.
    fixtures_.timestamp(signedBy("stamped-by-a-lapsed-authority.exe", maker), lapsingAuthority, now);
    // A token of the right authority, but over another signature.
    fixtures_.timestamp(signedBy("stamp-of-another.exe", maker), authority, now, folder_.file("plain.exe"));
    const std::string tampered = signedBy("stamped-then-changed.exe", maker);
    fixtures_.timestamp(tampered, authority, now);
    // Rewritten after signing and stamping, so signature and token are intact and only the content
    // is off. A good stamp must not hide that at any clock.
    testing_support::writeFile(tampered, "other updater bytes");
    signedBy("server-auth.exe", serverAuth);
    signedBy("no-extended-usage.exe", noExtendedUsage);
    signedBy("no-digital-signature.exe", noDigitalSignature);
    signedBy("no-key-usage.exe", noKeyUsage);
    // A valid stamp settles the time of signing only; it does not make up for a wrong usage.
    fixtures_.timestamp(signedBy("stamped-server-auth.exe", serverAuth), authority, now);

    struct Case {
        const char* file;
        ErrorCode atTheClock;
        ErrorCode threeYearsOn;
        ErrorCode threeYearsBack;
    };
    // A stamp that holds replaces the clock: stamped.exe passes even three years back, before its
    // certificate began, while stamped-late.exe fails even today, because its stamp lies 48 hours
    // ahead and the certificate lasts one day. A stamp that does not hold is ignored rather than
    // reported, so those files fare like plain.exe. CERT_E_EXPIRED stands for both too late and
    // too early.
    const Case cases[] = {
        {"plain.exe", 0, CERT_E_EXPIRED, CERT_E_EXPIRED},
        {"stamped.exe", 0, 0, 0},
        {"stamped-late.exe", CERT_E_EXPIRED, CERT_E_EXPIRED, CERT_E_EXPIRED},
        {"stamped-by-stranger.exe", 0, CERT_E_EXPIRED, CERT_E_EXPIRED},
        {"stamped-by-a-lapsed-authority.exe", 0, 0, 0},
        {"stamp-of-another.exe", 0, CERT_E_EXPIRED, CERT_E_EXPIRED},
        {"stamped-then-changed.exe", TRUST_E_BAD_DIGEST, TRUST_E_BAD_DIGEST, TRUST_E_BAD_DIGEST},
        {"server-auth.exe", CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE},
        {"no-extended-usage.exe", CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE},
        {"no-digital-signature.exe", CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE},
        {"no-key-usage.exe", CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE},
        {"stamped-server-auth.exe", CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE},
    };
    const auto seconds = [](std::chrono::system_clock::time_point time) {
        return std::to_string(std::chrono::system_clock::to_time_t(time));
    };
    // Each clock setting is paired with the column of Case that holds its expected codes. The host
    // entry comes last because it removes the seeded time, which the check after the loop relies
    // on.
    const std::pair<std::string, ErrorCode Case::*> clocks[] = {
        {seconds(now + std::chrono::hours(24 * 365 * 3)), &Case::threeYearsOn},
        {seconds(now - std::chrono::hours(24 * 365 * 3)), &Case::threeYearsBack},
        {"host", &Case::atTheClock},
    };
    for (const auto& [clock, expected] : clocks) {
        const testing_support::ToolResult seeded = testing_support::runTool({"codesigning", "time", clock});
        // Stops the test here, since with a failed seeding every comparison would run against the
        // wrong clock.
        ASSERT_EQ(seeded.exitCode, 0) << seeded.err;
        for (const Case& each : cases) {
            EXPECT_EQ(verifyFileTrust(folder_.file(each.file)), each.*expected) << each.file << " at " << clock;
            // Holds on success too: the last error must then be 0, so a trusted file clears what
            // the failing one before it left.
            EXPECT_EQ(getLastError(), each.*expected) << each.file << " at " << clock;
        }
    }
    EXPECT_EQ(seededCodeSigningTime(), std::nullopt);
    // Seeded through the library and printed by the tool, as tab-separated lines together with the
    // root.
    seedCodeSigningTime(42);
    EXPECT_EQ(testing_support::runTool({"codesigning", "dump"}).out,
              "trustRoot\t" + fixtures_.rootCertificateFile() + "\ntime\t42\n");
    // Digits followed by other text are refused as a whole, not read as 42.
    EXPECT_EQ(testing_support::runTool({"codesigning", "time", "42s"}).exitCode, 2);
}

} // namespace
