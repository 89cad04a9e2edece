#pragma once
// Checks the detached signature of an update manifest: RSA with SHA-256 against the public key
// built into the updater, so that only manifests signed with its private half are accepted.

#include "updater/protocol/RsaKey.h"

#include <string>

namespace holvex::security {

/// The decoded bytes of a Base64 text; line breaks in the text are accepted. Throws TracedError
/// "Failed to read BIO data from Base-64 encoded message, {}." with the read result when the text
/// decodes to nothing (empty or not Base64).
std::string decodeBase64(const std::string& text);

/// The public key that release manifests are signed for, built in at configure time.
const RsaKey& manifestPublicKey();

/// True when the Base64 signature is an RSA SHA-256 signature of the signed text made with the
/// private half of the key (by default the built-in manifest key); false when OpenSSL reports that
/// it does not match. Throws TracedError when the check cannot be carried out (the key does not
/// read as a public key, the signature text does not decode, OpenSSL fails).
bool verifySignature(const std::string& signatureBase64, const std::string& signedText,
                     const RsaKey& key = manifestPublicKey());

} // namespace holvex::security
