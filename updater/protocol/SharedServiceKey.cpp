#include "updater/protocol/SharedServiceKey.h"

#include "foundation/windows/InteractiveUser.h"
#include "foundation/windows/KnownFolders.h"
#include "foundation/files/Path.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "oslayer/files/FileHandles.h"

#include <Poco/Exception.h>

#include <cstdint>

namespace holvex::service_message_interchange {

std::string sharedServiceKeyPath()
{
    return file_system::appendPath(file_system::machineClientDataFolder(), sharedServiceKeyFileName);
}

fundamentals::Optional<security::RsaKey> loadSharedServiceKey()
{
    try {
        return loadSharedServiceKeyFrom(sharedServiceKeyPath());
    } catch (const Poco::Exception& exception) {
        logging::logError("No shared service key: the client data folder is unknown ({}).", exception.message());
        return {};
    }
}

fundamentals::Optional<security::RsaKey> loadSharedServiceKeyFrom(const std::string& path)
{
    // Opened once, and only what was opened is looked at: the layer refuses a link, folder, pipe
    // or device at the path without waiting on it.
    const operating_system::UniqueHandle file(oslayer::createFile(
        path, oslayer::GENERIC_READ, oslayer::FILE_SHARE_READ, oslayer::OPEN_EXISTING,
        oslayer::FILE_FLAG_OPEN_REPARSE_POINT));
    if (!file.isValid()) {
        logging::logError("No shared service key: '{}' is no regular file.", path);
        return {};
    }
    std::int64_t size = 0;
    if (!oslayer::getFileSizeEx(file.get(), &size) || size < 0
        || static_cast<std::uintmax_t>(size) > maxSharedKeyFileSize) {
        logging::logError("No shared service key: '{}' is larger than {} bytes or unreadable.", path,
                          maxSharedKeyFileSize);
        return {};
    }
    // Read straight into the text, so that no stream buffer keeps a copy of the key; one byte more
    // than the size tells a file that grew meanwhile.
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::uint32_t got = 0;
    if (!oslayer::readFile(file.get(), text.data(), static_cast<std::uint32_t>(text.size()), &got)
        || got != static_cast<std::uint32_t>(size)) {
        security::wipeText(text);
        logging::logError("No shared service key: '{}' could not be read whole.", path);
        return {};
    }
    text.resize(got);
    try {
        return security::RsaKey(std::move(text), security::RsaKeyType::Private);
    } catch (const error_handling::TracedError& failure) {
        logging::logError("No shared service key: '{}' holds no RSA private key ({}).", path, failure.message());
        return {};
    }
}

} // namespace holvex::service_message_interchange
