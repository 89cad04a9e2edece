/*
 * Downloads update files as zip archives, unpacks each into its place below the download folder,
 * and finds out where a base URI redirects. downloadFile builds a request, records it in
 * DownloaderCore and sends it with a listener; the listener judges the answer,
 * unpackDownloadedFile checks the archive and writeEntry puts its one entry on disk. Downloader
 * and listeners share the core, and abort handlers hold it weakly. A flag per request lets one
 * outcome through the core, and the destructor closes the core, so a late answer finds it closed
 * instead of reaching a destroyed downloader.
 */
#include "updater/app/UpdateFileDownloader.h"

#include "foundation/Clock.h"
#include "logging/LogTemplate.h"
#include "online/SynchronousRequest.h"
#include "updater/app/ComponentChecks.h"
#include "updater/app/UpdaterProblemReports.h"

#include <Poco/Exception.h>
#include <Poco/MemoryStream.h>
#include <Poco/Path.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipCommon.h>
#include <Poco/Zip/ZipFileInfo.h>

#include <fmt/format.h>

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

namespace holvex::updater_shared {

IFileDownloadClient::IFileDownloadClient()
{
    // Qt must know an argument type by name before a queued connection can carry it to another
    // thread. The static local makes the registration happen once, at the first client built,
    // however many follow.
    static const int registered = qRegisterMetaType<std::uint64_t>("std::uint64_t");
    static_cast<void>(registered);
}

} // namespace holvex::updater_shared

namespace orv::updater_components {

using holvex::http::HttpRequest;
using holvex::http::HttpResponse;
using holvex::http::ResponseListener;
using holvex::logging::outsideText;
using holvex::updater_shared::FileManipulationType;
using holvex::updater_shared::UpdatableFile;
namespace fs = std::filesystem;

namespace {

/// A request without authorisation for the URL, as the downloads and the base-URI check send it.
HttpRequest makeRequest(const holvex::http::UrlParts& url, holvex::http::HttpMethod method)
{
    HttpRequest request(holvex::http::AuthorisationKind::None, holvex::http::RequestPriority::Regular);
    request.method = method;
    // The question mark is added only with a query, so a URL without one does not end in a bare
    // "?".
    request.resource = url.query.empty() ? url.resource : url.resource + "?" + url.query;
    request.scheme = holvex::http::ServiceEndpoint(url.scheme, url.host, url.port).scheme;
    request.host = url.host;
    request.port = url.port;
    return request;
}

// Starts at the highest byte and shifts down to the lowest: the bytes 10 02 00 00 (hex) give
// 0x0210, which is 528. The caller must make sure that offset + width lies within the bytes, and
// width may be at most 4. The cast to unsigned char keeps a byte such as 0x80 from being
// sign-extended over the higher bits.
std::uint32_t readLittleEndian(const std::string& bytes, std::size_t offset, std::size_t width)
{
    std::uint32_t value = 0;
    for (std::size_t index = width; index > 0; --index) {
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + index - 1]);
    }
    return value;
}

/// Whether the first entry of the archive's central directory was stored by a Unix host as a
/// symbolic link (the zip library does not expose the entry's file mode). An archive whose
/// directory cannot be found answers false: the library refuses it anyway.
bool centralEntryIsSymbolicLink(const std::string& body)
{
    constexpr std::size_t endRecordSize = 22;
    constexpr std::size_t centralHeaderSize = 46;
    if (body.size() < endRecordSize) {
        return false;
    }
    // The end record is looked for from the back, because an archive comment may follow it.
    // Starting at size - 22 leaves room for a whole record after the match, so the read at end +
    // 16 stays inside the body.
    const std::size_t end = body.rfind(std::string("PK\x05\x06", 4), body.size() - endRecordSize);
    if (end == std::string::npos) {
        return false;
    }
    const std::size_t directory = readLittleEndian(body, end + 16, 4);
    // The offset comes from the archive and may be anything. It is compared with the size first,
    // so that the subtraction cannot wrap around, and at least 46 bytes must follow for the reads
    // at offsets 5 and 38.
    if (directory > body.size() || body.size() - directory < centralHeaderSize ||
        body.compare(directory, 4, std::string("PK\x01\x02", 4)) != 0) {
        return false;
    }
    constexpr unsigned unixHost = 3;
    constexpr std::uint32_t fileTypeMask = 0170000;
    constexpr std::uint32_t symbolicLink = 0120000;
    const unsigned host = static_cast<unsigned char>(body[directory + 5]);
    // A Unix host keeps the file mode in the upper 16 bits of the external attributes. 0xA1FF0000
    // gives mode 0120777, whose type bits are 0120000, a link; a plain file of mode 0100644 gives
    // 0100000 and passes.
    const std::uint32_t mode = readLittleEndian(body, directory + 38, 4) >> 16;
    return host == unixHost && (mode & fileTypeMask) == symbolicLink;
}

/// Why the one entry of an archive cannot be written as the file, or nothing when it can.
std::optional<std::string> refuseEntry(const Poco::Zip::ZipLocalFileHeader& header,
                                       const Poco::Zip::ZipArchive& archive, const std::string& body,
                                       const std::string& expectedName)
{
    // Expects an archive with exactly one local header and one directory entry, as fileInfoBegin()
    // is dereferenced without a look at the end. The name must match exactly and carries no
    // folder: for the path "data/a.bin" the entry has to be "a.bin", and "data/a.bin" is refused.
    const std::string& name = header.getFileName();
    if (name != expectedName) {
        return fmt::format("entry '{}' is not named '{}'", outsideText(name), outsideText(expectedName));
    }
    if (header.isDirectory()) {
        return fmt::format("entry '{}' is a folder", outsideText(name));
    }
    if (header.isEncrypted()) {
        return fmt::format("entry '{}' is encrypted", outsideText(name));
    }
    // writeEntry can copy stored data and inflate deflated data, nothing else.
    const auto method = header.getCompressionMethod();
    if (method != Poco::Zip::ZipCommon::CM_STORE && method != Poco::Zip::ZipCommon::CM_DEFLATE) {
        return fmt::format("entry '{}' uses the unsupported compression method {}", outsideText(name),
                           static_cast<int>(method));
    }
    // The local header and the directory each describe the entry. The method is later taken from
    // the header but sizes and CRC from the directory, so the two must agree before they are
    // combined.
    const Poco::Zip::ZipFileInfo& info = archive.fileInfoBegin()->second;
    if (info.getCompressionMethod() != method) {
        return fmt::format("the archive's directory and entry '{}' disagree on its compression", outsideText(name));
    }
    // Limits the stated size only. writeEntry then stops at that stated size, so together they
    // bound what reaches the disk.
    if (info.getUncompressedSize() > maximumUnpackedFileSize) {
        return fmt::format("entry '{}' of {} bytes is larger than {} bytes", outsideText(name),
                           info.getUncompressedSize(), maximumUnpackedFileSize);
    }
    if (centralEntryIsSymbolicLink(body)) {
        return fmt::format("entry '{}' is a symbolic link", outsideText(name));
    }
    if (archive.fileInfoBegin()->first != name) {
        return fmt::format("the archive's directory names '{}', not '{}'", outsideText(archive.fileInfoBegin()->first),
                           outsideText(name));
    }
    return std::nullopt;
}

/// Why the folder below `root` that `relativeFolder` names cannot take the file: a link on the way
/// could lead outside the download folder.
std::optional<std::string> refuseFolder(const fs::path& root, const fs::path& relativeFolder)
{
    // Checks each step on the way: for "a/b" first root/a, then root/a/b. The root itself is not
    // looked at. A folder that does not exist yet is no link and passes, and an empty
    // relativeFolder leaves nothing to check.
    fs::path current = root;
    for (const fs::path& part : relativeFolder) {
        current /= part;
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(current, error))) {
            return fmt::format("'{}' is a symbolic link", current.string());
        }
    }
    return std::nullopt;
}

/// Where the entry's data lies in the archive and what it must unpack to, from the central
/// directory (authoritative even when the local header defers its sizes to a data descriptor).
struct EntryData {
    // Points into the downloaded body and owns nothing, so the body must outlive the entry.
    std::string_view data;
    bool deflated = false;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

/// Writes the entry's bytes to `temporary`, checking size and CRC, then renames it to `target`;
/// the reason of a failure. zlib works on the body in memory, in large blocks.
std::optional<std::string> writeEntry(const EntryData& entry, const fs::path& temporary, const fs::path& target)
{
    std::error_code error;
    // remove() takes away a link itself, not what it points to, so a leftover at this path is gone
    // before the stream opens it. A missing file is no error.
    fs::remove(temporary, error);
    {
        // The stream lives in a block of its own: it is closed before the rename, and also before
        // a failing return reaches the caller, which then deletes the file. Windows would normally
        // refuse either on an open file.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            return fmt::format("cannot create '{}'", temporary.string());
        }
        uLong crc = crc32(0, nullptr, 0);
        std::uint64_t written = 0;
        // Counts before it writes, so no more than the stated size is written. With a size of 100
        // and 80 bytes written, a block of 30 makes 110 and fails, and the file stays at 80.
        auto take = [&](const char* bytes, std::size_t count) -> std::optional<std::string> {
            written += count;
            if (written > entry.size) {
                return fmt::format("entry unpacks to more than its stated {} bytes", entry.size);
            }
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(bytes), count);
            out.write(bytes, static_cast<std::streamsize>(count));
            return std::nullopt;
        };
        if (!entry.deflated) {
            // Stored data goes through in one block, so its length must equal the stated size: a
            // longer one fails in take, a shorter one at the comparison after the loop.
            if (auto failure = take(entry.data.data(), entry.data.size())) {
                return failure;
            }
        } else {
            z_stream stream{};
            // A negative window size selects raw deflate data, since a zip entry has no zlib
            // header or trailer.
            if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
                return std::string("cannot start inflating");
            }
            // Calls inflateEnd on each way out below. It is declared after the stream and is
            // therefore destroyed before it.
            std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&stream, inflateEnd);
            std::vector<char> buffer(1 << 20);
            // Set once only: inflate moves the pointer on by what it consumed, and the chunks
            // below lie next to each other in memory. The const_cast serves zlib's non-const
            // pointer type; inflate only reads its input.
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(entry.data.data()));
            std::size_t remaining = entry.data.size();
            int result = Z_OK;
            while (result != Z_STREAM_END) {
                if (stream.avail_in == 0) {
                    // zlib counts input in a uInt, so a large body is handed over in pieces of at
                    // most 1 GiB: 2.5 GiB goes in as 1, 1 and 0.5.
                    const std::size_t chunk = std::min<std::size_t>(remaining, 1u << 30);
                    stream.avail_in = static_cast<uInt>(chunk);
                    remaining -= chunk;
                }
                stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
                stream.avail_out = static_cast<uInt>(buffer.size());
                result = inflate(&stream, Z_NO_FLUSH);
                // Input that runs out without any progress gives Z_BUF_ERROR and ends here too.
                // stream.msg is null for some errors, and the number then stands in for it.
                if (result != Z_OK && result != Z_STREAM_END) {
                    return fmt::format("inflating failed ({})", stream.msg ? stream.msg : std::to_string(result));
                }
                // Also taken on Z_STREAM_END, because the last call may still have produced bytes.
                const std::size_t produced = buffer.size() - stream.avail_out;
                if (auto failure = take(buffer.data(), produced)) {
                    return failure;
                }
                // Without this test, data that stops before its end mark could keep the loop
                // waiting for input that will not come.
                if (result == Z_OK && produced == 0 && stream.avail_in == 0 && remaining == 0) {
                    return std::string("the compressed data ends early");
                }
            }
        }
        // take already refused an excess, so a difference here means too few bytes.
        if (written != entry.size) {
            return fmt::format("entry gave {} of its {} bytes", written, entry.size);
        }
        if (crc != entry.crc) {
            return std::string("CRC failure");
        }
        // Closed by hand, because buffered bytes may reach the disk only now. A full disk can show
        // up here first, and the destructor would not report it.
        out.close();
        if (!out) {
            return fmt::format("cannot write '{}'", temporary.string());
        }
    }
    // Comes last, so the target name gets the new content only after size, CRC and closing have
    // passed; until then an older file there stays as it was. Both names lie in one folder, so no
    // copy between file systems is involved.
    fs::rename(temporary, target, error);
    if (error) {
        return fmt::format("cannot rename '{}' to '{}': {}", temporary.string(), target.string(), error.message());
    }
    return std::nullopt;
}

} // namespace

std::string composeUrlText(const holvex::http::UrlParts& url)
{
    return fmt::format("{protocol}://{domain}:{port}{path}", fmt::arg("protocol", url.scheme),
                       fmt::arg("domain", url.host), fmt::arg("port", url.port),
                       fmt::arg("path", holvex::http::urlPathText(url)));
}

// Only the presence of "://" counts: a bare host and path get https in front, while a text that
// names a scheme, http included, comes back unchanged.
std::string withDefaultScheme(const std::string& baseUri)
{
    return baseUri.find("://") == std::string::npos ? "https://" + baseUri : baseUri;
}

namespace internals {

// Runs the checks from cheap to costly and writes only after they have passed. Refusals that go
// through failExtraction are logged and queued as a report; a wrong number of files and exceptions
// caught at the end are only logged. The answer is false in each of these cases.
bool unpackDownloadedFile(const FileDownloadContext& context, const std::string& body)
{
    const UpdatableFile& file = *context.file;
    const std::string urlText = outsideText(composeUrlText(context.url));
    // Normalising resolves dots in the path as text, without looking at the disk: "a/./b/../c.bin"
    // becomes "a/c.bin". Its last part is the name the entry must have.
    const fs::path relative = fs::path(file.path).lexically_normal();
    // Worked out ahead of the containment check because failExtraction names this folder in its
    // report. Nothing is created there until the checks are done.
    const fs::path extractionFolder = (fs::path(context.folder) / relative).parent_path();
    auto failExtraction = [&](const std::string& reason) {
        holvex::logging::logWarning("Could not decompress file, error: {}.", reason);
        holvex::logging::logWarning("Decompression failed for file '{}', aborting.", urlText);
        holvex::updater_shared::queueReport<holvex::updater_shared::FailedFileManipulationReport>(
            FileManipulationType::FailedExtractingFiles, extractionFolder.string(), file.resource, std::string(),
            reason);
        return false;
    };
    try {
        if (!holvex::updater_shared::isContainedRelativePath(file.path)) {
            return failExtraction(fmt::format("the path '{}' leaves the download folder", outsideText(file.path)));
        }
        Poco::MemoryInputStream archiveStream(body.data(), static_cast<std::streamsize>(body.size()));
        const Poco::Zip::ZipArchive archive(archiveStream);
        // Local headers and directory entries are counted separately, and both must be one. One
        // header with two directory entries gives a count of 2 and is refused; the code after this
        // relies on there being a single entry.
        const auto headers = static_cast<std::size_t>(std::distance(archive.headerBegin(), archive.headerEnd()));
        const auto infos = static_cast<std::size_t>(std::distance(archive.fileInfoBegin(), archive.fileInfoEnd()));
        const std::size_t count = std::max(headers, infos);
        if (headers != 1 || infos != 1) {
            holvex::logging::logWarning("Unexpected number of files ({}) in '{}', aborting.", count, urlText);
            return false;
        }
        const Poco::Zip::ZipLocalFileHeader& header = archive.headerBegin()->second;
        if (auto refused = refuseEntry(header, archive, body, relative.filename().string())) {
            return failExtraction(*refused);
        }
        // Must come before create_directories, which follows links and would make folders wherever
        // they lead.
        if (auto refused = refuseFolder(context.folder, relative.parent_path())) {
            return failExtraction(*refused);
        }
        fs::create_directories(extractionFolder);
        const fs::path target = extractionFolder / relative.filename();
        // The temporary file stands beside the target: "a.bin" is written as "a.bin.part".
        const fs::path temporary = extractionFolder / (relative.filename().string() + ".part");
        const Poco::Zip::ZipFileInfo& info = archive.fileInfoBegin()->second;
        const auto dataStart = static_cast<std::uint64_t>(header.getDataStartPos());
        // Compared by subtraction, so that a huge size cannot overflow a sum. In a body of 1000
        // bytes, a start of 990 leaves 10, too few for 20 compressed bytes. Without the test,
        // substr would quietly shorten the data.
        if (dataStart > body.size() || body.size() - dataStart < info.getCompressedSize()) {
            return failExtraction("the entry's data lies outside the archive");
        }
        const EntryData entry{std::string_view(body).substr(dataStart, info.getCompressedSize()),
                              header.getCompressionMethod() == Poco::Zip::ZipCommon::CM_DEFLATE,
                              info.getUncompressedSize(), info.getCRC()};
        std::optional<std::string> failure;
        // An exception while writing is turned into a reason as well, so that the .part file is
        // removed and the report queued just as for an ordinary failure.
        try {
            failure = writeEntry(entry, temporary, target);
        } catch (const std::exception& exception) {
            failure = outsideText(exception.what());
        }
        if (failure) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return failExtraction(*failure);
        }
        return true;
    } catch (const Poco::Exception& exception) {
        holvex::logging::logError("Exception while extracting '{}': {}", outsideText(file.path),
                                  outsideText(exception.message()));
    } catch (const std::exception& exception) {
        holvex::logging::logError("Exception while extracting '{}': {}", outsideText(file.path),
                                  outsideText(exception.what()));
    }
    return false;
}

// Runs the callback unless the core is closed or the request's outcome was already delivered.
// exchange(true) settles the race: if an abort and an answer arrive together, the first finds
// false and goes on, the second finds true and returns. The callback runs without the mutex, so it
// may itself use the core, for instance by starting another download.
void DownloaderCore::deliver(const Delivery& delivery, const std::function<void()>& callback)
{
    {
        const std::lock_guard lock(mutex_);
        if (closed_ || delivery->exchange(true)) {
            return;
        }
        ++running_;
    }
    // Nothing may escape from here: an exception that skipped the count below would leave close()
    // waiting forever.
    try {
        callback();
    } catch (const std::exception& exception) {
        holvex::logging::logError("Download callback failed: {}", exception.what());
    } catch (...) {
        holvex::logging::logError("Download callback failed.");
    }
    // The count drops under the mutex that close() waits with, so its wake-up cannot be missed.
    const std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
}

// Shuts the door first and then waits, so no new callback starts while the running ones finish. It
// must not be called from inside a callback, whose own count would keep it waiting.
void DownloaderCore::close()
{
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [this] { return running_ == 0; });
}

void DownloaderCore::add(std::uint64_t number, const HttpRequest& request)
{
    const std::lock_guard lock(mutex_);
    activeRequests_.emplace(number, request);
}

// A number that is no longer there is no error: abortAll may have taken the entry out before the
// listener reports.
void DownloaderCore::remove(std::uint64_t number)
{
    const std::lock_guard lock(mutex_);
    activeRequests_.erase(number);
}

// Leaves an empty map behind, so a request is handed out for aborting once, and a second call gets
// only what was added since.
std::map<std::uint64_t, HttpRequest> DownloaderCore::takeAll()
{
    const std::lock_guard lock(mutex_);
    return std::exchange(activeRequests_, {});
}

/// Hears the outcome of one request on the client's listener task. It holds the core, not the
/// downloader, so it may outlive the downloader; the core drops its outcome then.
class UpdateFileDownloaderListener : public ResponseListener {
public:
    using FileCallback = holvex::updater_shared::IFileDownloadClient::FileCallback;

    UpdateFileDownloaderListener(UpdateFileDownloader* downloader, std::shared_ptr<DownloaderCore> core,
                                 FileDownloadContext context, FileCallback onSuccess, FileCallback onFailure,
                                 FileCallback onAborted, std::uint64_t requestNumber, DownloaderCore::Delivery delivery)
        : downloader_(downloader), core_(std::move(core)), context_(std::move(context)),
          onSuccess_(std::move(onSuccess)), onFailure_(std::move(onFailure)), onAborted_(std::move(onAborted)),
          requestNumber_(requestNumber), delivery_(std::move(delivery))
    {
    }

    void onResponse(const HttpRequest& request, const HttpResponse& response) override
    {
        // Done first, so that abortAll no longer finds a request that has its answer.
        core_->remove(requestNumber_);
        const std::string urlText = outsideText(composeUrlText(context_.url));
        // Asked before the status, so that an aborted request is not reported as a failed
        // download.
        if (request.processingState->isAborted()) {
            holvex::logging::logDebug("OnResponse called for aborted request for file '{}'", urlText);
            deliverAborted();
            return;
        }
        if (response.status < 200 || response.status > 299) {
            holvex::logging::logWarning("OnResponse called with response code '{}' for '{}'", response.status,
                                        urlText);
            deliverFailure();
            return;
        }
        const UpdatableFile& file = *context_.file;
        if (context_.progressFlag == 1) {
            holvex::logging::logInformation("File '{}' downloaded, expected download size {}, actually downloaded bytes {}.",
                                            urlText, file.size, response.body.size());
        } else {
            holvex::logging::logInformation("File '{}' downloaded.", urlText);
        }
        // Unpacking happens before deliver and is not part of the core's running count, so close()
        // does not wait for it. If the core closes meanwhile, the file is on disk but no callback
        // follows.
        if (!unpackDownloadedFile(context_, response.body)) {
            deliverFailure();
            return;
        }
        // The downloader pointer is used only in here: the core runs this only while it is open,
        // and the destructor waits for it. The signal gives the file's listed size in one go,
        // after unpacking, and not the number of bytes received.
        core_->deliver(delivery_, [&] {
            if (context_.progressFlag == 1) {
                emit downloader_->downloadedBytes(file.size);
            }
            holvex::logging::logInformation("File '{}' extracted...", urlText);
            holvex::logging::logDebug("Calling success callback for file '{}'", outsideText(file.path));
            onSuccess_(context_.file);
        });
    }

    void onError(const HttpRequest& request, ErrorType error,
                 const holvex::fundamentals::Optional<HttpResponse>& /*response*/) override
    {
        core_->remove(requestNumber_);
        const std::string urlText = outsideText(composeUrlText(context_.url));
        if (request.processingState->isAborted()) {
            holvex::logging::logDebug("OnError called for aborted request for file '{}'", urlText);
            deliverAborted();
            return;
        }
        holvex::logging::logWarning("Error: {} for URL {}", error, urlText);
        deliverFailure();
    }

private:
    void deliverFailure()
    {
        core_->deliver(delivery_, [this] { onFailure_(context_.file); });
    }

    void deliverAborted()
    {
        // Without an aborted callback an abort stays silent: neither the success nor the failure
        // callback is called in its place.
        if (onAborted_) {
            core_->deliver(delivery_, [this] { onAborted_(context_.file); });
        }
    }

    UpdateFileDownloader* downloader_;
    std::shared_ptr<DownloaderCore> core_;
    FileDownloadContext context_;
    FileCallback onSuccess_;
    FileCallback onFailure_;
    FileCallback onAborted_;
    std::uint64_t requestNumber_;
    DownloaderCore::Delivery delivery_;
};

} // namespace internals

UpdateFileDownloader::UpdateFileDownloader(holvex::http::RequestSender& requestSender)
    : requestSender_(requestSender), core_(std::make_shared<internals::DownloaderCore>())
{
}

UpdateFileDownloader::~UpdateFileDownloader()
{
    // Requests still under way are not aborted here. Their listeners keep the core alive and find
    // it closed, so their outcomes are dropped.
    core_->close();
}

// A URL that cannot be parsed or a request that cannot be sent calls onFailure directly, on the
// calling thread and before this returns. Later outcomes come through the core on the listener's
// side.
void UpdateFileDownloader::downloadFile(const std::string& baseUri, const std::string& folder,
                                        std::shared_ptr<UpdatableFile> file, int progressFlag, FileCallback onSuccess,
                                        FileCallback onFailure, FileCallback onAborted)
{
    const std::string urlText = withDefaultScheme(baseUri) + "/" + file->resource;
    try {
        const internals::FileDownloadContext context{holvex::http::parseUrl(urlText), folder, file, progressFlag};
        startDownload(context, onSuccess, onFailure, onAborted);
    } catch (const Poco::Exception& exception) {
        holvex::logging::logError("Error while downloading file '{}': {}", outsideText(urlText),
                                  outsideText(exception.displayText()));
        onFailure(file);
    } catch (const std::exception& exception) {
        holvex::logging::logError("Error while downloading file '{}': {}", outsideText(urlText),
                                  outsideText(holvex::updater_shared::exceptionText(exception)));
        onFailure(file);
    }
}

void UpdateFileDownloader::startDownload(const internals::FileDownloadContext& context, const FileCallback& onSuccess,
                                         const FileCallback& onFailure, const FileCallback& onAborted)
{
    const std::string& path = context.file->path;
    holvex::logging::logDebug("File '{}' starting download...", outsideText(composeUrlText(context.url)));
    HttpRequest request = makeRequest(context.url, holvex::http::HttpMethod::Get);
    // Both headers ask for a full, fresh answer: caches are to check with the server, and a date
    // far in the past keeps newer files from being answered with 304, which has no body and would
    // count as a failure.
    request.setHeader("Cache-Control", "no-cache");
    request.setHeader("If-Modified-Since", "Sat, 01 Jan 2000 00:00:01 GMT");

    // One flag shared by the abort handler and the listener, so that whichever comes first is the
    // only one to call back.
    auto delivery = std::make_shared<std::atomic<bool>>(false);
    if (onAborted) {
        holvex::logging::logDebug("Setting aborted callback for file '{}'", outsideText(path));
        const std::lock_guard lock(request.processingState->mutex());
        // The core is held weakly because it stores the request, whose state holds this handler; a
        // strong pointer could close a circle that keeps them all alive.
        request.processingState->setAbortHandler(
            [core = std::weak_ptr(core_), delivery, onAborted, file = context.file] {
                if (const auto alive = core.lock()) {
                    alive->deliver(delivery, [&] {
                        holvex::logging::logDebug("Calling aborted callback for file '{}'", outsideText(file->path));
                        onAborted(file);
                    });
                }
            });
    }
    const std::uint64_t number = nextRequestNumber_++;
    auto listener = std::make_shared<internals::UpdateFileDownloaderListener>(
        this, core_, context, onSuccess, onFailure, onAborted, number, delivery);
    // Recorded before it is sent, so that a quick answer never leaves a stale entry behind.
    core_->add(number, request);
    try {
        requestSender_.sendRequest(request, std::move(listener));
    } catch (...) {
        // A request that was not sent gets no listener call to remove its entry. The exception
        // goes on to downloadFile, which calls onFailure.
        core_->remove(number);
        throw;
    }
}

void UpdateFileDownloader::abortAll()
{
    // Taken out first: an abort handler runs the aborted callback, which must not wait for a lock
    // held here.
    for (auto& [number, request] : core_->takeAll()) {
        static_cast<void>(number);
        // abort() is called with the state's mutex held, as when the handler was set. If the
        // listener reports afterwards, it sees the request as aborted and finds the delivery
        // already claimed.
        const std::lock_guard lock(request.processingState->mutex());
        request.processingState->abort();
    }
}

std::optional<std::string> UpdateFileDownloader::resolveBaseUri(holvex::http::RequestSender& requestSender,
                                                                const std::string& baseUri)
{
    const std::string uri = withDefaultScheme(baseUri);
    try {
        HttpRequest request = makeRequest(holvex::http::parseUrl(uri), holvex::http::HttpMethod::Head);
        // Composed by the same function as the later text, so that a difference in spelling, such
        // as a default port, is not taken for a redirect.
        const std::string before = holvex::http::composeUrl(request);
        HttpResponse response;
        // The request is handed over to be changed: a redirect shows in its URL afterwards. Only
        // the Failed state counts as an error here; the response is not looked at.
        if (holvex::http::SynchronousRequest(requestSender, request, response, 1, nullptr,
                                             holvex::fundamentals::steadyClock()) == holvex::http::RequestState::Failed) {
            holvex::logging::logError("Failed to send HEAD request for base URI: {}.", outsideText(baseUri));
            return std::nullopt;
        }
        const std::string after = holvex::http::composeUrl(request);
        if (after == before) {
            holvex::logging::logInformation("Base URI '{}' does not redirect anywhere.", outsideText(baseUri));
            return uri;
        }
        holvex::logging::logInformation("Base URI '{}' resulted in redirect to '{}'.", outsideText(baseUri),
                                        outsideText(after));
        return after;
    } catch (const std::exception& exception) {
        holvex::logging::logError("Failed to send HEAD request for base URI: {}. {}", outsideText(baseUri),
                                  outsideText(holvex::updater_shared::exceptionText(exception)));
        return std::nullopt;
    }
}

} // namespace orv::updater_components
