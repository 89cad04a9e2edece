#include "updater/protocol/SharedServiceKey.h"

#include "foundation/KnownFolders.h"
#include "foundation/Path.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"

#include <Poco/Exception.h>

#include <filesystem>
#include <fstream>
#include <system_error>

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
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status)) {
        logging::logError("No shared service key: '{}' is no regular file.", path);
        return {};
    }
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size > maxSharedKeyFileSize) {
        logging::logError("No shared service key: '{}' is larger than {} bytes or unreadable.", path,
                          maxSharedKeyFileSize);
        return {};
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    {
        std::ifstream file;
        // Unbuffered, so that no stream buffer keeps a copy of the key.
        file.rdbuf()->pubsetbuf(nullptr, 0);
        file.open(path, std::ios::binary);
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        const bool complete = file && static_cast<std::uintmax_t>(file.gcount()) == size
            && file.peek() == std::ifstream::traits_type::eof();
        if (!complete) {
            security::wipeText(text);
            logging::logError("No shared service key: '{}' could not be read whole.", path);
            return {};
        }
    }
    try {
        return security::RsaKey(std::move(text), security::RsaKeyType::Private);
    } catch (const error_handling::TracedError& failure) {
        logging::logError("No shared service key: '{}' holds no RSA private key ({}).", path, failure.message());
        return {};
    }
}

} // namespace holvex::service_message_interchange
