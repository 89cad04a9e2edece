/*
 * Keeps one refresh token as a string value in the current user's registry. Every operation first
 * asks for the key path, then opens the key afresh, so the class holds no state and each call sees
 * what is stored at that moment. A path that cannot be had, or a Poco exception, is logged and
 * becomes an empty result or false.
 */
#include "online/RefreshTokenProvider.h"

#include "foundation/windows/InteractiveUser.h"
#include "logging/LogTemplate.h"
#include "oslayer/registry/RegistryKey.h"
#include "oslayer/WinError.h"

#include <Poco/Exception.h>

namespace holvex::authentication {

namespace {

constexpr const char* valueName = "refreshToken";

bool clientKeyPath(std::string& path)
{
    // An empty path counts as failure too, so no caller opens a key without a name.
    return operating_system::currentUserClientRegistryPath(path) && !path.empty();
}

} // namespace

bool RefreshTokenProvider::hasRefreshToken()
{
    // Does the full read, so a missing key or value logs its warning here as well, and a failed
    // read looks the same as no token.
    return getRefreshToken().hasValue();
}

fundamentals::Optional<std::string> RefreshTokenProvider::getRefreshToken()
{
    std::string path;
    if (!clientKeyPath(path)) {
        logging::logWarning("Failed to get user refresh token: could not get the registry key.");
        return {};
    }
    try {
        oslayer::RegistryKey key(path, false);
        // Key and value are probed separately so that the log tells which of them is missing.
        if (!key.exists()) {
            logging::logWarning("Failed to get user refresh token: registry key '{}' doesn't exist.", path);
            return {};
        }
        if (!key.exists(valueName)) {
            logging::logWarning("Failed to get user refresh token: registry key '{}' doesn't have value '{}'.", path,
                                valueName);
            return {};
        }
        return key.getString(valueName);
    } catch (const Poco::Exception& error) {
        // Only Poco exceptions end here; any other type passes through to the caller.
        logging::logError(error, "Could not get refresh token from Windows Registry. Error: {}.",
                          oslayer::getLastError());
    }
    return {};
}

bool RefreshTokenProvider::saveRefreshToken(const std::string& refreshToken)
{
    std::string path;
    if (!clientKeyPath(path)) {
        logging::logError("Failed getting registry key appropriate for current user.");
        return false;
    }
    try {
        oslayer::RegistryKey key(path, false);
        // No exists() test as in getRefreshToken: on a first save the key may not be there yet.
        key.setString(valueName, refreshToken);
        return true;
    } catch (const Poco::Exception& error) {
        logging::logError(error, "Could not save refresh token to Windows Registry. Error {}", oslayer::getLastError());
    }
    return false;
}

bool RefreshTokenProvider::removeRefreshToken()
{
    std::string path;
    if (!clientKeyPath(path)) {
        logging::logWarning("Failed to remove user refresh token.");
        return false;
    }
    try {
        oslayer::RegistryKey key(path, false);
        // The value is not probed first; true means only that deleteValue did not throw.
        key.deleteValue(valueName);
        return true;
    } catch (const Poco::Exception& error) {
        logging::logError(error, "Could not remove refresh token from Windows registry. Error: {}.",
                          oslayer::getLastError());
    }
    return false;
}

} // namespace holvex::authentication
