#pragma once
// The key shared with the privileged service: a setting of the machine, the text of a PEM RSA
// private key kept in the machine-wide client data folder. It is read at the moment of use, byte
// for byte, and held only as long as one message needs it.

#include "foundation/Optional.h"
#include "updater/protocol/RsaKey.h"

#include <functional>
#include <string>

namespace holvex::service_message_interchange {

/// Hands out the shared key, or nothing when there is none to use.
using SharedKeySource = std::function<fundamentals::Optional<security::RsaKey>()>;

constexpr const char* sharedServiceKeyFileName = "service-key.pem";

/// The machine-wide client data folder joined with sharedServiceKeyFileName.
std::string sharedServiceKeyPath();

/// The key read from sharedServiceKeyPath().
fundamentals::Optional<security::RsaKey> loadSharedServiceKey();

/// The key read from the file, its exact bytes, as a private key. Nothing, after a logged error
/// that never shows the text, when the file is missing, is no regular file (a link, a folder, a
/// device), is larger than maxSharedKeyFileSize or holds no RSA private key.
fundamentals::Optional<security::RsaKey> loadSharedServiceKeyFrom(const std::string& path);

constexpr std::size_t maxSharedKeyFileSize = 64 * 1024;

} // namespace holvex::service_message_interchange
