#pragma once
// The signer check of a program file before the privileged service's program is registered: it must
// be signed by the same signer (subject and serial number) as the running program, and its signature
// must verify against the trust root. The check itself is platform/ProgramSignature.h's
// SameCertificate rule, whose header sets it beside the launcher's; this class reports its steps.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace holvex::operating_system {

/// What a file's signature tells about its signer; every field may be absent.
struct AuthenticodeInformation {
    std::optional<std::u16string> programName;
    std::optional<std::u16string> publisherLink;
    std::optional<std::u16string> moreInfoLink;
    std::optional<std::vector<std::uint8_t>> serialNumber;
    std::optional<std::u16string> issuerName;
    std::optional<std::u16string> subjectName;
};

class AuthenticodeVerifier {
public:
    /// Compares with the running program, or with the given program file when not empty.
    explicit AuthenticodeVerifier(std::string runningExecutable = {});
    /// The complete check; failures are warnings and false.
    bool verifyFile(const std::string& path) const;
    /// The signers compared, then the file's signature checked; each failing step a warning.
    bool compareWithRunningExecutable(const std::string& path) const;
    /// The file's signer; false with a warning when it has none that can be read.
    bool getAuthenticodeInformation(const std::string& path, AuthenticodeInformation& information) const;
    /// The layer's trust check of the file's signature; false with a warning when it fails.
    bool getValidFileSignature(const std::string& path) const;

private:
    std::string runningExecutable_;
};

} // namespace holvex::operating_system
