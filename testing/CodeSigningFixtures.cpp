#include "testing/CodeSigningFixtures.h"

#include "testing/FileContents.h"
#include "testing/ToolRunner.h"

#include <filesystem>
#include <stdexcept>

#include <unistd.h>

namespace testing_support {

CodeSigningFixtures::CodeSigningFixtures()
{
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         folder_.file("root.key"), "-out", rootCertificateFile(), "-days", "2", "-subj", "/CN=ORV Test Code Root",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
}

std::string CodeSigningFixtures::issueSigner(const std::string& commonName, const std::string& serialHex)
{
    const std::string name = "signer-" + serialHex + "-" + std::to_string(std::hash<std::string>{}(commonName));
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         folder_.file(name + ".key"), "-out", folder_.file(name + ".csr"), "-subj", "/CN=" + commonName});
    writeFile(folder_.file(name + ".ext"), "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
    run({"x509", "-req", "-in", folder_.file(name + ".csr"), "-CA", rootCertificateFile(), "-CAkey",
         folder_.file("root.key"), "-set_serial", "0x" + serialHex, "-days", "1", "-extfile",
         folder_.file(name + ".ext"), "-out", folder_.file(name + ".pem")});
    return name;
}

std::string CodeSigningFixtures::issueSelfSignedSigner(const std::string& commonName, const std::string& serialHex)
{
    const std::string name = "self-" + serialHex;
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         folder_.file(name + ".key"), "-out", folder_.file(name + ".pem"), "-days", "1", "-set_serial",
         "0x" + serialHex, "-subj", "/CN=" + commonName});
    return name;
}

void CodeSigningFixtures::sign(const std::string& file, const std::string& signer) const
{
    // Written beside and renamed over the signature: a test process checking a file that another
    // one signs at the same time (a test executable signing itself) reads a whole signature.
    const std::string signature = file + ".sig";
    const std::string partial = signature + "." + std::to_string(::getpid()) + ".partial";
    run({"cms", "-sign", "-binary", "-in", file, "-signer", folder_.file(signer + ".pem"), "-inkey",
         folder_.file(signer + ".key"), "-outform", "DER", "-out", partial});
    std::filesystem::rename(partial, signature);
}

void CodeSigningFixtures::run(const std::vector<std::string>& arguments) const
{
    const ToolResult result = runProgram("/usr/bin/openssl", arguments);
    if (result.exitCode != 0) {
        throw std::runtime_error("openssl " + arguments.front() + " failed: " + result.err);
    }
}

} // namespace testing_support
