/*
 * Turns files into hexadecimal digests, compares them with expected ones, and makes folders for
 * the updater. A hasher opens its file once through openForHashing and reads through that one
 * handle, so a file put at the path meanwhile cannot get mixed into the digest. The blocks go into
 * a Digest, whose hex() gives the text that verifyFile compares. A raised abort signal ends a
 * hasher with an empty text, while failures are thrown as TracedError. The path is looked at
 * again, by kindOf, only after a failed open, to word the error.
 */
#include "updater/shared/FileHashing.h"

#include "foundation/files/FileOperations.h"
#include "foundation/windows/InteractiveUser.h"
#include "foundation/files/Path.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/WinError.h"


#include <QFileDevice>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace holvex::fundamentals {

namespace {

using error_handling::TracedError;

constexpr std::size_t blockSize = 0x4000;

/// One running digest over OpenSSL's EVP interface.
class Digest {
public:
    // The context is owned by a member, so it is freed even when the initialisation below fails
    // and the constructor throws.
    explicit Digest(const EVP_MD* algorithm) : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free)
    {
        if (!context_ || EVP_DigestInit_ex(context_.get(), algorithm, nullptr) != 1) {
            throw TracedError("Failed to initialise the digest.");
        }
    }

    void add(const char* data, std::size_t size)
    {
        if (EVP_DigestUpdate(context_.get(), data, size) != 1) {
            throw TracedError("Failed to add data to the digest.");
        }
    }

    /// Lower-case hexadecimal digits.
    std::string hex()
    {
        // The buffer fits the largest digest OpenSSL gives, and the call sets the real size: 16
        // bytes for MD5 and 32 for SHA-256, hence 32 or 64 digits. Finishing closes the context
        // for more data, so hex() is called once, after the last add().
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(context_.get(), value, &size) != 1) {
            throw TracedError("Failed to finish the digest.");
        }
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        text.reserve(size * 2);
        for (unsigned int index = 0; index < size; ++index) {
            // The high half of the byte comes first: 0xa7 gives 'a', then '7'.
            text.push_back(digits[value[index] >> 4]);
            text.push_back(digits[value[index] & 0x0f]);
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

/// The algorithm's implementation, fetched once for the process: an implicit fetch on every
/// initialisation costs more than hashing a small file.
const EVP_MD* fetched(const char* name)
{
    // The null arguments ask for OpenSSL's default library context and no property query; the
    // result is null when the algorithm cannot be fetched.
    return EVP_MD_fetch(nullptr, name, nullptr);
}

const EVP_MD* md5()
{
    // Set once even when several threads hash at the same time, and kept until the process ends.
    // After a failed fetch EVP_md5() is used instead, which leaves the lookup to each
    // initialisation.
    static const EVP_MD* const algorithm = fetched("MD5");
    return algorithm != nullptr ? algorithm : EVP_md5();
}

const EVP_MD* sha256()
{
    static const EVP_MD* const algorithm = fetched("SHA256");
    return algorithm != nullptr ? algorithm : EVP_sha256();
}

enum class Kind { Regular, Directory, Other, Missing };

Kind kindOf(const std::string& path)
{
    std::error_code error;
    // Links are followed here, so a link to a regular file counts as Regular. The error code is
    // passed only to keep the call from throwing; the outcome is read from the type.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    switch (status.type()) {
    case std::filesystem::file_type::regular: return Kind::Regular;
    case std::filesystem::file_type::directory: return Kind::Directory;
    case std::filesystem::file_type::not_found:
    // A status that could not be determined has the type none and is reported as missing too.
    case std::filesystem::file_type::none: return Kind::Missing;
    default: return Kind::Other;
    }
}

/// The file opened once for reading. The layer refuses a folder, pipe or device standing at the
/// path without waiting on it, whatever stood there when the path was looked at before, and a
/// link at the path when asked to.
operating_system::UniqueHandle openForHashing(const std::string& path, LinkAtPath link)
{
    return operating_system::UniqueHandle(
        oslayer::createFile(path, oslayer::GENERIC_READ, oslayer::FILE_SHARE_READ, oslayer::OPEN_EXISTING,
                            link == LinkAtPath::Refused ? oslayer::FILE_FLAG_OPEN_REPARSE_POINT : 0));
}

} // namespace

const AbortSignal& neverRaisedAbortSignal()
{
    static const AbortSignal signal;
    return signal;
}

std::string hashFileMd5(const std::string& path, const AbortSignal& abortSignal, LinkAtPath link)
{
    // The size is that of the file opened, asked of it once it is open.
    const operating_system::UniqueHandle file = openForHashing(path, link);
    if (!file.isValid()) {
        // This second look chooses the message only: the open has already failed, and each case
        // throws.
        switch (kindOf(path)) {
        case Kind::Missing: throw TracedError(fmt::format("Failed getting the file size of '{}'.", path));
        case Kind::Directory:
            throw TracedError(fmt::format("The path, {}, is a directory while expecting a file to hash.", path));
        default: throw TracedError(fmt::format("Failed to open the file, {}, while attempting to hash it.", path));
        }
    }
    std::int64_t size = 0;
    if (!oslayer::getFileSizeEx(file.get(), &size)) {
        throw TracedError(fmt::format("Failed getting the file size of '{}'.", path));
    }
    // The size read at opening bounds the loop, so bytes appended to the file later are not
    // hashed.
    std::uint64_t remaining = static_cast<std::uint64_t>(size);

    std::vector<char> buffer(blockSize, '\0');
    Digest digest(md5());
    // A file of 40,000 bytes goes through in blocks of 16,384, 16,384 and 7,232 bytes; an empty
    // one skips the loop and gets the digest of no data.
    while (remaining > 0) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, blockSize));
        std::uint32_t got = 0;
        if (!oslayer::readFile(file.get(), buffer.data(), static_cast<std::uint32_t>(count), &got)) {
            throw TracedError(fmt::format("Failed to perform an MD5 hash upon file '{}', error {}.", path,
                                          oslayer::getLastError()));
        }
        // The requested length counts, so a file that shrank while it was read gives a digest of
        // that length, which does not match.
        digest.add(buffer.data(), count);
        // Both reasons to stop leave the loop the same way; the check after it tells an abort from
        // a short read.
        if (got < count || abortSignal.isAborted()) {
            break;
        }
        remaining -= count;
    }
    // Also catches a signal raised while an empty file was being hashed, when the loop never ran.
    // A partial digest must not leave here, as it would look like a real one.
    if (abortSignal.isAborted()) {
        return {};
    }
    return digest.hex();
}

std::string hashFileSha256(const std::string& path, const AbortSignal& abortSignal, LinkAtPath link)
{
    const operating_system::UniqueHandle file = openForHashing(path, link);
    if (!file.isValid()) {
        // Taken before kindOf, whose own file system calls could overwrite the last error.
        const oslayer::ErrorCode error = oslayer::getLastError();
        const Kind kind = kindOf(path);
        // A link refused at the path can still show as Regular, because kindOf follows it, so
        // ERROR_CANT_ACCESS_FILE is what keeps such a case from being called a file that cannot be
        // opened.
        const char* reason = kind == Kind::Missing ? "No such file"
                             : kind == Kind::Regular && error != oslayer::ERROR_CANT_ACCESS_FILE
                                 ? "The file cannot be opened"
                                 : "Not a regular file";
        throw TracedError(fmt::format("Failed to open file '{}'. {}, Qt FileError Code: {}.", path, reason,
                                      static_cast<int>(QFileDevice::OpenError)));
    }
    // Checked before the first read, so that a raised signal gives the empty text for an empty
    // file as well.
    if (abortSignal.isAborted()) {
        return {};
    }
    Digest digest(sha256());
    std::vector<char> buffer(blockSize);
    // Unlike the MD5 hasher, this one reads to the end it meets, not to a size taken beforehand.
    // With 32,768 bytes two full blocks are followed by a read of 0 bytes; with 40,000 the third
    // read brings 7,232 and ends the loop.
    while (true) {
        std::uint32_t got = 0;
        if (!oslayer::readFile(file.get(), buffer.data(), static_cast<std::uint32_t>(buffer.size()), &got)) {
            throw TracedError(fmt::format("Failed to add file data from '{}'. error {}, Qt FileError Code: {}.", path,
                                          oslayer::getLastError(), static_cast<int>(QFileDevice::ReadError)));
        }
        if (got == 0) {
            break;
        }
        digest.add(buffer.data(), got);
        if (abortSignal.isAborted()) {
            return {};
        }
        // The layer's read fills the buffer unless it met the file's end: no need to ask again.
        if (got < buffer.size()) {
            break;
        }
    }
    return digest.hex();
}

bool verifyFile(const std::string& path, const std::string& expectedHash, const AbortSignal&,
                HashingFunction hashingFunction, LinkAtPath link)
{
    // Refused before the file is opened. Without this test an unknown hashing function, which
    // leaves the digest empty, would match an empty expected hash.
    if (expectedHash.empty()) {
        logging::logWarning("Hash verification failed; no expected hash for '{}'.", path);
        return false;
    }
    std::string digest;
    switch (hashingFunction) {
    // The never-raised signal matters: an aborted hasher returns an empty text, which would be
    // taken for a mismatch below.
    case HashingFunction::Md5: digest = hashFileMd5(path, neverRaisedAbortSignal(), link); break;
    case HashingFunction::Sha256: digest = hashFileSha256(path, neverRaisedAbortSignal(), link); break;
    }
    // hex() writes lower-case digits, so an expected hash with upper-case letters fails here even
    // when the content is right.
    if (digest != expectedHash) {
        logging::logInformation("Hash verification failed; is {}, should be {}", digest, expectedHash);
        return false;
    }
    return true;
}

} // namespace holvex::fundamentals

namespace holvex::file_system {

void createDirectoryPaths(const std::string& path)
{
    const std::uint32_t attributes = oslayer::getFileAttributes(path);
    // Attributes that cannot be read are treated as nothing standing there; if that is not so,
    // creating the folder has to report it.
    if (attributes != oslayer::INVALID_FILE_ATTRIBUTES) {
        if ((attributes & oslayer::FILE_ATTRIBUTE_DIRECTORY) == 0) {
            throw DirectoryError(path, "The 'directory' already exists as a file.");
        }
        logging::logInformation("Directory paths: '{}' already exists.", path);
        return;
    }
    logging::logInformation("Creating directory paths: '{}'.", path);
    if (!createFolders(path)) {
        // Kept in a variable right after the failure, since both the text and the number in the
        // message must come from the same error.
        const oslayer::ErrorCode error = oslayer::getLastError();
        throw DirectoryError(path, "Could not create directory.",
                             error_handling::TracedError(fmt::format("{} ({})", oslayer::errorMessage(error), error)));
    }
}

void CreateSymlink(const std::string&, const std::string&)
{
    throw std::logic_error("Not implemented, holvex::file_system::CreateSymlink");
}

} // namespace holvex::file_system
