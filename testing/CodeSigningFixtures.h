#pragma once
// Code-signing material made at test time with the openssl program and library: a root authority,
// signing certificates it issues (chosen subject, usages and serial), time-stamping authorities,
// detached CMS signatures beside files and RFC 3161 timestamp tokens in them, so that signature
// checks run against real CMS structures and no key is ever stored in the tree.
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"
#include <chrono>
#include <string>

namespace testing_support {

class CodeSigningFixtures {
public:
    /// What a certificate that the root issues states besides its key and serial number.
    struct Profile {
        std::string subject; ///< as openssl's -subj takes it, e.g. "/O=Falkrin Orv/CN=Falkrin Orv"
        std::string keyUsage = "critical,digitalSignature"; ///< empty: no key-usage extension
        std::string extendedKeyUsage = "codeSigning";       ///< empty: no extended-usage extension
    };

    /// Makes a root authority, valid from now for ten years, in a new temporary folder.
    CodeSigningFixtures();
    /// The root's certificate file (PEM).
    std::string rootCertificateFile() const { return folder_.file("root.pem"); }
    /// A code-signing certificate issued by the root, valid from now for one day, with that common
    /// name as its whole subject and that serial (hex digits); answers its name for sign().
    std::string issueSigner(const std::string& commonName, const std::string& serialHex);
    /// A certificate issued by the root, valid from now for one day; answers its name for sign().
    std::string issue(const Profile& profile, const std::string& serialHex);
    /// A self-signed certificate no root vouches for, with that subject (as openssl's -subj takes it).
    std::string issueSelfSignedSigner(const std::string& subject, const std::string& serialHex);
    /// A time-stamping authority's certificate issued by the root (the critical timeStamping usage),
    /// valid from now for that many days; answers its name for timestamp().
    std::string issueTimeStampingAuthority(const std::string& commonName, const std::string& serialHex,
                                           int days = 3650);

    /// Writes "<file>.sig": a detached DER CMS signature of the file by the signer. It replaces an
    /// earlier signature whole (a rename), so that a reader never sees part of one.
    void sign(const std::string& file, const std::string& signer) const;
    /// Adds to the first signer of "<file>.sig" (sign() first) a timestamp token of this fixture's
    /// time-stamping authority, stamped at `time`, over the signature value of `stampedFile`'s
    /// signature: the file's own when empty, another's for a token that belongs to another signature.
    /// Replaces the signature whole, like sign(). Certificates are valid from the second they were
    /// issued: a time taken before the authority was issued makes a stamp no check accepts.
    void timestamp(const std::string& file, const std::string& authority, std::chrono::system_clock::time_point time,
                   const std::string& stampedFile = {}) const;

private:
    void run(const std::vector<std::string>& arguments) const;
    std::string issueWithExtensions(const std::string& name, const std::string& subject,
                                    const std::string& extensions, const std::string& serialHex, int days);
    TemporaryDirectory folder_;
};

} // namespace testing_support
