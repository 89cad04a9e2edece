#pragma once
// Code signing: a program file's signature is a detached CMS (PKCS #7) signed-data structure in DER
// form, kept beside the file as "<file>.sig". The signer certificate and any intermediate ones
// travel in the structure; the trust root is a setting of the machine (the PEM file named by the
// seed document "codesigning", key "trustRoot"). Revocation is not checked.
#include "oslayer/WinError.h"
#include <cstdint>
#include <string>
#include <vector>

namespace oslayer {

// Results of the signature calls, as the system's cryptography functions number them.
inline constexpr ErrorCode CRYPT_E_NO_MATCH = 0x80092009u;
inline constexpr ErrorCode CRYPT_E_BAD_MSG = 0x8009200Du;
inline constexpr ErrorCode TRUST_E_NOSIGNATURE = 0x800B0100u;
inline constexpr ErrorCode TRUST_E_BAD_DIGEST = 0x80096010u;
inline constexpr ErrorCode CERT_E_UNTRUSTEDROOT = 0x800B0109u;
inline constexpr ErrorCode CERT_E_CHAINING = 0x800B010Au;

inline constexpr const char* signatureSuffix = ".sig";
/// Signature files larger than this are refused unread.
inline constexpr std::uintmax_t maxSignatureFileSize = 1024 * 1024;

/// The signer certificate of a file's signature.
struct SignerCertificate {
    std::string subject; ///< simple display form: the common name, else the whole name in one line
    std::string issuer;  ///< likewise
    std::vector<std::uint8_t> serialNumber; ///< big-endian, as the certificate encodes it
};

/// The path of the file's signature file.
std::string signatureFileOf(const std::string& file);

/// CryptQueryObject and the signer's certificate: false with CRYPT_E_NO_MATCH when the file has no
/// signature file (or it is no regular file or too large), CRYPT_E_BAD_MSG when it is no CMS
/// signed-data, ERROR_FILE_NOT_FOUND when the file itself is missing.
bool querySignerCertificate(const std::string& file, SignerCertificate& signer) noexcept;

/// WinVerifyTrust with the generic verify action: 0 when the signature covers the file's current
/// bytes and the signer chains to the configured trust root; otherwise TRUST_E_NOSIGNATURE,
/// TRUST_E_BAD_DIGEST (content changed, or a bad signature), CERT_E_UNTRUSTEDROOT (no trust root
/// configured, or another root) or CERT_E_CHAINING. The last error is set to the same value.
ErrorCode verifyFileTrust(const std::string& file) noexcept;

/// The configured trust root's PEM file, empty when none is set (oslayer/seeds/CodeSigningSeeds.h
/// sets it).
std::string codeSigningTrustRoot();

} // namespace oslayer
