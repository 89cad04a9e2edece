#pragma once
// Code signing: a program file's signature is a detached CMS (PKCS #7) signed-data structure in DER
// form, kept beside the file as "<file>.sig". The signer certificate and any intermediate ones
// travel in the structure; the trust roots are a setting of the machine (the PEM file, one or more
// certificates, named by the seed document "codesigning", key "trustRoot"). The same roots vouch
// for code signers and for time-stamping authorities. Revocation is not checked.
//
// A signer info may carry an RFC 3161 timestamp token as its unsigned attribute id-aa-timeStampToken
// (a countersignature over the signer's signature value). Its time counts only when the token's own
// signature verifies, it stamps that signer's signature value, and its signer is a time-stamping
// authority whose certificate chains to a trust root as of the stamped time (so a stamp outlives the
// authority's certificate too). The seeding tool sets the roots (`orv-oslayer codesigning trust`)
// and the machine's clock for the checks (`orv-oslayer codesigning time`).
#include "oslayer/WinError.h"
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oslayer {

// Results of the signature calls, as the system's cryptography functions number them.
inline constexpr ErrorCode CRYPT_E_NO_MATCH = 0x80092009u;
inline constexpr ErrorCode CRYPT_E_BAD_MSG = 0x8009200Du;
inline constexpr ErrorCode TRUST_E_NOSIGNATURE = 0x800B0100u;
inline constexpr ErrorCode TRUST_E_BAD_DIGEST = 0x80096010u;
inline constexpr ErrorCode CERT_E_EXPIRED = 0x800B0101u;
inline constexpr ErrorCode CERT_E_UNTRUSTEDROOT = 0x800B0109u;
inline constexpr ErrorCode CERT_E_CHAINING = 0x800B010Au;
inline constexpr ErrorCode CERT_E_WRONG_USAGE = 0x800B0110u;

inline constexpr const char* signatureSuffix = ".sig";
/// Signature files larger than this are refused unread.
inline constexpr std::uintmax_t maxSignatureFileSize = 1024 * 1024;

/// The signer certificate of a file's signature.
struct SignerCertificate {
    std::string subject; ///< simple display form: the common name, else the whole name in one line
    std::string issuer;  ///< likewise
    /// The whole subject, every RDN, as RFC 2253 text in UTF-8 (most specific first, "," between
    /// RDNs, "+" within one, special characters escaped): two names are the same subject exactly
    /// when these texts are equal, whatever string types the certificates encode them in.
    std::string distinguishedName;
    std::vector<std::uint8_t> serialNumber; ///< big-endian, as the certificate encodes it
};

/// The path of the file's signature file.
std::string signatureFileOf(const std::string& file);

/// CryptQueryObject and the signer's certificate: false with CRYPT_E_NO_MATCH when the file has no
/// signature file (or it is no regular file or too large), CRYPT_E_BAD_MSG when it is no CMS
/// signed-data, ERROR_FILE_NOT_FOUND when the file itself is missing.
bool querySignerCertificate(const std::string& file, SignerCertificate& signer) noexcept;

/// WinVerifyTrust with the generic verify action: 0 when the signature covers the file's current
/// bytes and every signer's certificate chains to a configured trust root, carries the codeSigning
/// extended key usage and the digitalSignature key usage (both extensions present), and, with its
/// chain, is valid at the check time. The check time is the signer's trusted timestamp when it has
/// one (so a signature made while its certificate was valid stays valid after it expires), else the
/// machine's clock (the host's, or the seeded one of seededCodeSigningTime). A timestamp that fails
/// any of its checks is disregarded, as if absent. Otherwise: TRUST_E_NOSIGNATURE (no signature
/// file, or the file is no regular file), TRUST_E_BAD_DIGEST (content changed, or a bad signature),
/// CERT_E_UNTRUSTEDROOT (no trust root configured, or none readable), CERT_E_CHAINING (no chain to a
/// trust root), CERT_E_WRONG_USAGE, or CERT_E_EXPIRED (a certificate of the chain not valid at the
/// check time, while the chain and the usages are sound). The last error is set to the same value.
ErrorCode verifyFileTrust(const std::string& file) noexcept;

/// The configured trust roots' PEM file, empty when none is set (oslayer/seeds/CodeSigningSeeds.h
/// sets it). Throws std::runtime_error for a damaged seed document.
std::string codeSigningTrustRoot();

/// The time, seconds since 1970 (UTC), that the machine's seeding sets for signature checks in place
/// of the host's clock (a machine whose clock is off; oslayer/seeds/CodeSigningSeeds.h), if any.
/// Throws std::runtime_error for a damaged seed document.
std::optional<std::int64_t> seededCodeSigningTime();

} // namespace oslayer
