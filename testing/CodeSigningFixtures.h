#pragma once
// Code-signing material made at test time with the openssl program: a root authority, signing
// certificates it issues (chosen subject and serial) and detached CMS signatures beside files, so
// that signature checks run against real CMS structures and no key is ever stored in the tree.
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"
#include <string>

namespace testing_support {

class CodeSigningFixtures {
public:
    /// Makes a root authority in a new temporary folder.
    CodeSigningFixtures();
    /// The root's certificate file (PEM).
    std::string rootCertificateFile() const { return folder_.file("root.pem"); }
    /// A signing certificate issued by the root, with that common name and serial (hex digits);
    /// answers its name for sign().
    std::string issueSigner(const std::string& commonName, const std::string& serialHex);
    /// A self-signed signing certificate no root vouches for.
    std::string issueSelfSignedSigner(const std::string& commonName, const std::string& serialHex);
    /// Writes "<file>.sig": a detached DER CMS signature of the file by the signer. It replaces an
    /// earlier signature whole (a rename), so that a reader never sees part of one.
    void sign(const std::string& file, const std::string& signer) const;

private:
    void run(const std::vector<std::string>& arguments) const;
    TemporaryDirectory folder_;
};

} // namespace testing_support
