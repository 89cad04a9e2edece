// The code-signature reader over any signature file: the signer query and the trust check fail
// cleanly, the check with one of its documented results, which is also its last error. The corpus
// holds signatures of the program below by certificates of the root below, for one day from the
// clock seeded here: plain, timestamped by an authority of the root or of a stranger's, and for
// server authentication. (The keys that made them were dropped.)
#include "oslayer/security/CodeSigning.h"
#include "oslayer/security/CodeSigningInternal.h"
#include "oslayer/machine/MachineSeeds.h"
#include "testing/fuzz/FuzzInput.h"

#include <cstdlib>
#include <string>

namespace {

const std::string rootCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBnzCCAUWgAwIBAgIUATVg45adeOB5SHMAlBEVnd80d/kwCgYIKoZIzj0EAwIw\n"
    "HTEbMBkGA1UEAwwST1JWIFRlc3QgQ29kZSBSb290MB4XDTI2MTIxNjE5MDMxOFoX\n"
    "DTM2MTIxMzE5MDMxOFowHTEbMBkGA1UEAwwST1JWIFRlc3QgQ29kZSBSb290MFkw\n"
    "EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEpuzwcYpuhnw6W/+86yjYgNyEcHeHNVin\n"
    "xoMPCa5vRZgQ6ITwiwsl+PCJzFfnxBhdFaMPVRbKevxQS4A+Q9d3IaNjMGEwHQYD\n"
    "VR0OBBYEFPEwIzKevyt6pdi3/zGSn2/HtZLgMB8GA1UdIwQYMBaAFPEwIzKevyt6\n"
    "pdi3/zGSn2/HtZLgMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgIEMAoG\n"
    "CCqGSM49BAMCA0gAMEUCIQDVBdXYxK+/DWO7Pf7Hhvl2elr6CKZWgtIfgT5fFrlz\n"
    "LwIgYVLjQW9QT/htzlU4Bk0oJ8ArjwG4vpAzV4XkHlTnV7o=\n"
    "-----END CERTIFICATE-----\n";
const std::string programBytes = "fuzzed program\n";
const char* const seededClock = "1797451399";

std::string program;

const std::uint8_t* bytesOf(const std::string& text)
{
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    using namespace testing_support::fuzz;
    useScratchMachine();
    const std::string root = writeScratchFile("root.pem", bytesOf(rootCertificate), rootCertificate.size());
    program = writeScratchFile("program.exe", bytesOf(programBytes), programBytes.size());
    const std::string seed = std::string("{\"") + oslayer::internals::trustRootMember + "\": \"" + root + "\", \"" +
                             oslayer::internals::clockMember + "\": " + seededClock + "}";
    writeMachineFile(*oslayer::seeds::seedFile(oslayer::internals::codeSigningSeed), bytesOf(seed), seed.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace oslayer;
    testing_support::fuzz::writeScratchFile("program.exe.sig", data, size);
    SignerCertificate signer;
    if (querySignerCertificate(program, signer) != (getLastError() == ERROR_SUCCESS)) {
        std::abort();
    }
    const ErrorCode result = verifyFileTrust(program);
    // The trust root is there and readable: no answer may blame it.
    switch (result) {
    case 0:
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_BAD_DIGEST:
    case CERT_E_CHAINING:
    case CERT_E_WRONG_USAGE:
    case CERT_E_EXPIRED:
        break;
    default:
        std::abort();
    }
    if (getLastError() != result) {
        std::abort();
    }
    return 0;
}
