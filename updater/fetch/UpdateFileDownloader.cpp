/*
 * Downloads update files and unpacks each one while its bytes arrive, and finds out where a base
 * URI redirects to. downloadFile() builds a request whose body consumer feeds a StreamingUnpacker;
 * when the request ends, the listener finishes or discards that unpacker and reports to the
 * caller's callbacks. The listener and the abort handler report through DownloaderCore::deliver(),
 * which lets one outcome through per download and none after close(). A LinkWatch may cut a
 * download that does not keep its pace, and that download then counts as failed, not aborted.
 */
#include "updater/fetch/UpdateFileDownloader.h"

#include "connection/RequestDeadlines.h"
#include "foundation/time/Clock.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "online/SynchronousRequest.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/WinError.h"
#include "updater/shared/ComponentChecks.h"
#include "updater/shared/UpdaterProblemReports.h"

#include <Poco/Exception.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace holvex::updater_shared {

IFileDownloadClient::IFileDownloadClient()
{
    // The static registers the type once, however many clients are made. Qt needs the registration
    // to carry a std::uint64_t in a signal queued to another thread.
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
    // The URL's parts hold the query apart from the path, so it is joined on again; without a
    // query no bare "?" is left at the end.
    request.resource = url.query.empty() ? url.resource : url.resource + "?" + url.query;
    request.scheme = holvex::http::ServiceEndpoint(url.scheme, url.host, url.port).scheme;
    request.host = url.host;
    request.port = url.port;
    // Update files and the base URI are fetched over https only, redirects included.
    request.httpsOnlyRedirects = true;
    // Hundreds of files come from one host: a kept connection spares a TLS handshake per file. The
    // pool keeps no session that holds unread bytes or was cut.
    request.reuseSession = true;
    return request;
}

} // namespace

// The most bytes an archive may have: the file's size, a 64th of it and 64 KiB, as data that does
// not compress makes the archive larger than the file. A size of 6400000 adds 100000 + 65536 and
// gives 6565536; a size of 0 still allows 65536.
std::uint64_t archiveLimitOf(std::uint64_t signedSize)
{
    const std::uint64_t overhead = signedSize / 64 + 64 * 1024;
    // Compared by subtraction, because the sum itself could wrap round to a tiny limit. A size too
    // near the top gets the largest value instead.
    return signedSize > std::numeric_limits<std::uint64_t>::max() - overhead ? std::numeric_limits<std::uint64_t>::max()
                                                                              : signedSize + overhead;
}

// Gives the downloaded file the installed file's permissions. Without an installed file, or when
// its permissions cannot be read, an .exe gets 0755 and other files stay as they are, which counts
// as success. False means that setting the permissions failed, not that there were none to copy.
bool adoptInstalledMode(const std::string& installed, const std::string& downloaded)
{
    const std::uint32_t attributes = oslayer::getFileAttributes(installed);
    // A folder at the installed path counts as no installed file, so its permissions are not
    // carried over to a file.
    const bool installedFile =
        attributes != oslayer::INVALID_FILE_ATTRIBUTES && (attributes & oslayer::FILE_ATTRIBUTE_DIRECTORY) == 0;
    unsigned mode = 0;
    if (!installedFile || !oslayer::getHostPermissions(installed, &mode)) {
        // Put into lower case first, so that "Tool.EXE" is treated like "tool.exe".
        if (holvex::fundamentals::toLower(fs::path(downloaded).extension().string()) != ".exe") {
            return true;
        }
        mode = 0755;
    }
    if (!oslayer::setHostPermissions(downloaded, mode)) {
        holvex::logging::logWarning("Could not give '{}' the permissions {:o}: {}", downloaded, mode,
                                    oslayer::errorMessage(oslayer::getLastError()));
        return false;
    }
    return true;
}

// The port is written out even where it is the scheme's default, so the text can differ from the
// URL as it was given.
std::string composeUrlText(const holvex::http::UrlParts& url)
{
    return fmt::format("{protocol}://{domain}:{port}{path}", fmt::arg("protocol", url.scheme),
                       fmt::arg("domain", url.host), fmt::arg("port", url.port),
                       fmt::arg("path", holvex::http::urlPathText(url)));
}

// Only the presence of "://" is tested: a base URI that names a scheme keeps it, whichever it is,
// and a bare host gets https.
std::string withDefaultScheme(const std::string& baseUri)
{
    return baseUri.find("://") == std::string::npos ? "https://" + baseUri : baseUri;
}

namespace internals {

// A wrong number of entries is only logged; an entry that could not be unpacked is also queued as
// a problem report. The unpacker is discarded by now, but extractionFolder() works from its paths
// alone and still answers.
void logRefusal(const FileDownloadContext& context, const StreamingUnpacker& unpacker, const ArchiveRefused& refused)
{
    const std::string urlText = outsideText(composeUrlText(context.url));
    if (refused.kind() == ArchiveRefused::Kind::EntryCount) {
        holvex::logging::logWarning("Unexpected number of files ({}) in '{}', aborting.", refused.entries(), urlText);
        return;
    }
    holvex::logging::logWarning("Could not decompress file, error: {}.", refused.what());
    holvex::logging::logWarning("Decompression failed for file '{}', aborting.", urlText);
    holvex::updater_shared::queueReport<holvex::updater_shared::FailedFileManipulationReport>(
        FileManipulationType::FailedExtractingFiles, unpacker.extractionFolder().string(), context.file->resource,
        std::string(), refused.what());
}

// Runs one step of the unpacking and turns its exceptions into false, so that callers have a
// single failure path. After false the partial file is gone and the unpacker takes nothing more.
template <typename Step>
bool unpackStep(const FileDownloadContext& context, StreamingUnpacker& unpacker, Step step)
{
    try {
        step();
        return true;
    } catch (const ArchiveRefused& refused) {
        logRefusal(context, unpacker, refused);
    } catch (const std::exception& exception) {
        // A refusal has discarded the unpacker before it was thrown; other exceptions, such as a
        // failed allocation, have not, so it is done here.
        unpacker.discard();
        holvex::logging::logError("Exception while extracting '{}': {}", outsideText(context.file->path),
                                  outsideText(exception.what()));
    }
    return false;
}

// For an archive that is already in memory as a whole. It takes the same two steps as a streamed
// download, with consume() called once.
bool unpackDownloadedFile(const FileDownloadContext& context, const std::string& body)
{
    StreamingUnpacker unpacker(context.folder, context.file->path, context.file->size);
    return unpackStep(context, unpacker, [&] {
        unpacker.consume(body);
        unpacker.finish();
    });
}

// Runs the callback on the calling thread, at most once per delivery and not at all once the core
// is closed. Setting the flag and counting the callback happen under one lock, so close() either
// sees the callback running or has kept it from starting.
void DownloaderCore::deliver(const Delivery& delivery, const std::function<void()>& callback)
{
    {
        const std::lock_guard lock(mutex_);
        if (closed_ || delivery->exchange(true)) {
            return;
        }
        ++running_;
    }
    // Called without the lock, since a callback may start another download or call abortAll(), and
    // both lock mutex_. Exceptions end here so that running_ is counted down; otherwise close()
    // would wait forever.
    try {
        callback();
    } catch (const std::exception& exception) {
        holvex::logging::logError("Download callback failed: {}", exception.what());
    } catch (...) {
        holvex::logging::logError("Download callback failed.");
    }
    const std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
}

// Once this returns, no callback is running and none will start. It must not be called from inside
// a callback: that one is counted in running_, so the wait would not end.
void DownloaderCore::close()
{
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [this] { return running_ == 0; });
}

// Keeps a copy of the request; abortAll() reaches the running download through the copy's
// processingState.
void DownloaderCore::add(std::uint64_t number, const HttpRequest& request)
{
    const std::lock_guard lock(mutex_);
    activeRequests_.emplace(number, request);
}

// A number that is not there is no error: abortAll() may have taken the entry out before the
// listener reports the end.
void DownloaderCore::remove(std::uint64_t number)
{
    const std::lock_guard lock(mutex_);
    activeRequests_.erase(number);
}

// Leaves the map empty, so a second call gets only what was added since.
std::map<std::uint64_t, HttpRequest> DownloaderCore::takeAll()
{
    const std::lock_guard lock(mutex_);
    return std::exchange(activeRequests_, {});
}

/// One download under way: the archive unpacked as it arrives and the bytes received so far. The
/// request's body consumer and its listener share it.
struct DownloadStream {
    explicit DownloadStream(const FileDownloadContext& context)
        : unpacker(context.folder, context.file->path, context.file->size)
    {
    }

    StreamingUnpacker unpacker;
    // Counts the archive's bytes as they came in, not the unpacked ones. Atomic, so the consumer
    // can add while another thread reads.
    std::atomic<std::uint64_t> received{0};
    /// Set once the pace cut the download: its end is a failure, whatever the client calls it.
    std::atomic<bool> cut{false};
};

/// Hears the outcome of one request on the client's listener task. It holds the core, not the
/// downloader, so it may outlive the downloader; the core drops its outcome then.
class UpdateFileDownloaderListener : public ResponseListener {
public:
    using FileCallback = holvex::updater_shared::IFileDownloadClient::FileCallback;

    UpdateFileDownloaderListener(UpdateFileDownloader* downloader, std::shared_ptr<DownloaderCore> core,
                                 std::weak_ptr<LinkWatch> watch, FileDownloadContext context,
                                 std::shared_ptr<DownloadStream> stream, FileCallback onSuccess, FileCallback onFailure,
                                 FileCallback onAborted, std::uint64_t requestNumber, DownloaderCore::Delivery delivery)
        : downloader_(downloader), core_(std::move(core)), watch_(std::move(watch)), context_(std::move(context)),
          stream_(std::move(stream)), onSuccess_(std::move(onSuccess)), onFailure_(std::move(onFailure)),
          onAborted_(std::move(onAborted)), requestNumber_(requestNumber), delivery_(std::move(delivery))
    {
    }

    void onResponse(const HttpRequest& request, const HttpResponse& response) override
    {
        forget();
        const std::string urlText = outsideText(composeUrlText(context_.url));
        // Looked at before the status: an aborted download is not a success, even if a complete
        // answer arrived.
        if (request.processingState->isAborted()) {
            stream_->unpacker.discard();
            holvex::logging::logDebug("OnResponse called for aborted request for file '{}'", urlText);
            deliverAborted();
            return;
        }
        if (response.status < 200 || response.status > 299) {
            // The body of an error answer may have gone into the unpacker, so that is dropped
            // before the failure is reported.
            stream_->unpacker.discard();
            holvex::logging::logWarning("OnResponse called with response code '{}' for '{}'", response.status,
                                        urlText);
            deliverFailure();
            return;
        }
        const UpdatableFile& file = *context_.file;
        if (context_.progressFlag == 1) {
            holvex::logging::logInformation("File '{}' downloaded, expected download size {}, actually downloaded bytes {}.",
                                            urlText, file.size, stream_->received.load());
        } else {
            holvex::logging::logInformation("File '{}' downloaded.", urlText);
        }
        // finish() renames the file into place before success is delivered, so onSuccess_ finds it
        // under its final name. A refusal here turns a good status into a failure.
        if (!unpackStep(context_, stream_->unpacker, [this] { stream_->unpacker.finish(); })) {
            deliverFailure();
            return;
        }
        // downloader_ is a plain pointer and is used only within deliver(): the downloader's
        // destructor calls close(), which waits for this callback and lets no later one start.
        // Capturing by reference works because deliver() runs the callback before it returns.
        core_->deliver(delivery_, [&] {
            if (context_.progressFlag == 1) {
                // Progress is told once per file, after unpacking and before the success callback,
                // with the file's signed size and not the number of bytes received.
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
        forget();
        // Gone before any callback: a retry writes the same partial file.
        stream_->unpacker.discard();
        const std::string urlText = outsideText(composeUrlText(context_.url));
        // An abort can come back as an error too; it is then reported as aborted, without the
        // warning.
        if (request.processingState->isAborted()) {
            holvex::logging::logDebug("OnError called for aborted request for file '{}'", urlText);
            deliverAborted();
            return;
        }
        holvex::logging::logWarning("Error: {} for URL {}", error, urlText);
        deliverFailure();
    }

private:
    /// The request is over: neither recorded as running nor watched any more.
    void forget()
    {
        core_->remove(requestNumber_);
        // Held weakly, since the downloader that made the watch may be gone.
        if (const auto watch = watch_.lock()) {
            watch->end(requestNumber_);
        }
    }

    void deliverFailure()
    {
        core_->deliver(delivery_, [this] { onFailure_(context_.file); });
    }

    /// A download the pace cut was aborted to end it, and fails.
    void deliverAborted()
    {
        // Tells a cut by the pace from an abort that was asked for. Without an aborted callback
        // the latter ends silently.
        if (stream_->cut.load()) {
            deliverFailure();
        } else if (onAborted_) {
            core_->deliver(delivery_, [this] { onAborted_(context_.file); });
        }
    }

    UpdateFileDownloader* downloader_;
    std::shared_ptr<DownloaderCore> core_;
    std::weak_ptr<LinkWatch> watch_;
    FileDownloadContext context_;
    std::shared_ptr<DownloadStream> stream_;
    FileCallback onSuccess_;
    FileCallback onFailure_;
    FileCallback onAborted_;
    std::uint64_t requestNumber_;
    DownloaderCore::Delivery delivery_;
};

} // namespace internals

// The pace is used twice, for the wait limit put on each request and for the watch over the link,
// so both follow the same rules.
UpdateFileDownloader::UpdateFileDownloader(holvex::http::RequestSender& requestSender, DownloadPace pace,
                                           internals::LinkWatch::BandwidthLimit bandwidthLimit)
    : requestSender_(requestSender), waitLimit_(pace.waitLimit()), core_(std::make_shared<internals::DownloaderCore>()),
      watch_(std::make_shared<internals::LinkWatch>(pace, std::move(bandwidthLimit)))
{
}

// Listeners still under way keep the closed core and drop their outcomes. A callback that is
// already running is waited for, so the downloader must not be destroyed from within one of its
// own callbacks.
UpdateFileDownloader::~UpdateFileDownloader()
{
    core_->close();
}

// Failures up to and including sendRequest(), such as a URL that does not parse, call onFailure on
// the caller's thread before this returns. Later outcomes come through the listener or the abort
// handler.
void UpdateFileDownloader::downloadFile(const std::string& baseUri, const std::string& folder,
                                        std::shared_ptr<UpdatableFile> file, int progressFlag, FileCallback onSuccess,
                                        FileCallback onFailure, FileCallback onAborted)
{
    const std::string urlText = withDefaultScheme(baseUri) + "/" + file->resource;
    try {
        const internals::FileDownloadContext context{holvex::http::parseUrl(urlText), folder, file, progressFlag};
        startDownload(context, onSuccess, onFailure, onAborted);
    } catch (const Poco::Exception& exception) {
        // Caught ahead of std::exception, from which it derives, because displayText() gives more
        // detail than what().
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
    request.setHeader("Cache-Control", "no-cache");
    // With a date this old, a file changed since then comes in full and not as a 304, which the
    // listener would count as a failure.
    request.setHeader("If-Modified-Since", "Sat, 01 Jan 2000 00:00:01 GMT");
    // The archive goes to disk as it arrives, bounded by the signed size; the link's pace bounds
    // the time (no deadline of its own: on a shared slow link a file may take long), and each wait
    // lasts as long as the pace lets the link pause.
    request.timeout = waitLimit_.count();
    watch_->start();
    auto stream = std::make_shared<internals::DownloadStream>(context);
    // Bounds the archive as it travels; the unpacker separately bounds what comes out of it.
    request.maximumBodySize = archiveLimitOf(context.file->size);
    // Holds the stream strongly, so that the unpacker lives as long as the consumer does, and the
    // watch weakly, so that a late chunk does not keep it alive.
    request.bodyConsumer = [stream, context, watch = std::weak_ptr(watch_)](std::string_view chunk) {
        stream->received += chunk.size();
        if (const auto alive = watch.lock()) {
            alive->received(chunk.size());
        }
        // unpackStep() has already logged the reason and removed the partial file; the exception
        // passes the refusal on to the client that delivers the body.
        if (!internals::unpackStep(context, stream->unpacker, [&] { stream->unpacker.consume(chunk); })) {
            throw std::runtime_error("The archive was refused");
        }
    };

    // One flag for both ways a download can end, the abort handler below and the listener:
    // whichever delivers first sets it, and the other is dropped.
    auto delivery = std::make_shared<std::atomic<bool>>(false);
    if (onAborted) {
        holvex::logging::logDebug("Setting aborted callback for file '{}'", outsideText(path));
    }
    {
        // Replaced by the client's session breaker once the request has a session. Until then an
        // abort ends the download here: aborted, or failed when the pace cut it.
        const std::lock_guard lock(request.processingState->mutex());
        // The core is held weakly: it keeps the request, whose state keeps this handler, so a
        // strong pointer would close a ring.
        request.processingState->setAbortHandler([core = std::weak_ptr(core_), delivery, onAborted, onFailure,
                                                  stream, file = context.file] {
            const auto alive = core.lock();
            if (!alive) {
                return;
            }
            if (stream->cut.load()) {
                alive->deliver(delivery, [&] { onFailure(file); });
            } else if (onAborted) {
                alive->deliver(delivery, [&] {
                    holvex::logging::logDebug("Calling aborted callback for file '{}'", outsideText(file->path));
                    onAborted(file);
                });
            }
        });
    }
    // Ties together the core's record, the watch and the listener, which ends the other two by
    // this number.
    const std::uint64_t number = nextRequestNumber_++;
    auto listener = std::make_shared<internals::UpdateFileDownloaderListener>(
        this, core_, watch_, context, stream, onSuccess, onFailure, onAborted, number, delivery);
    // Recorded before it is sent, so that a quick answer never leaves a stale entry behind.
    core_->add(number, request);
    watch_->begin(number, [stream, request, urlText = outsideText(composeUrlText(context.url))] {
        holvex::logging::logWarning("The download of '{}' is cut: the link did not keep its pace.", urlText);
        // Set before abort(), because the abort handler and the listener read it to choose between
        // failed and aborted.
        stream->cut.store(true);
        const std::lock_guard lock(request.processingState->mutex());
        request.processingState->abort();
    });
    try {
        requestSender_.sendRequest(request, std::move(listener));
    } catch (...) {
        // No listener call can be counted on for a request that could not be sent, so its record
        // and its watch are ended here. The exception goes on to downloadFile(), which calls
        // onFailure.
        core_->remove(number);
        watch_->end(number);
        throw;
    }
}

void UpdateFileDownloader::abortAll()
{
    // Taken out first: an abort handler runs the aborted callback, which must not wait for a lock
    // held here.
    for (auto& [number, request] : core_->takeAll()) {
        // Ended before the abort, so that the watch does not cut the download meanwhile and turn
        // an aborted outcome into a failed one.
        watch_->end(number);
        const std::lock_guard lock(request.processingState->mutex());
        request.processingState->abort();
    }
}

std::chrono::steady_clock::time_point UpdateFileDownloader::outcomeDeadline() const
{
    return watch_->outcomeDeadline();
}

// Asks with a HEAD request where the base URI leads and returns the URI to use from then on: the
// one after redirects, or the given one. An empty result means that the request failed or the URI
// could not be parsed. The response's status is not looked at here.
std::optional<std::string> UpdateFileDownloader::resolveBaseUri(holvex::http::RequestSender& requestSender,
                                                                const std::string& baseUri)
{
    const std::string uri = withDefaultScheme(baseUri);
    try {
        HttpRequest request = makeRequest(holvex::http::parseUrl(uri), holvex::http::HttpMethod::Head);
        request.deadline = holvex::http::deadlineOf(holvex::http::RequestKind::BaseUriCheck);
        // Taken before sending, since following a redirect changes the request itself; comparing
        // it with the text composed afterwards shows whether that happened.
        const std::string before = holvex::http::composeUrl(request);
        HttpResponse response;
        if (holvex::http::SynchronousRequest(requestSender, request, response, 1, nullptr,
                                             holvex::fundamentals::steadyClock()) == holvex::http::RequestState::Failed) {
            holvex::logging::logError("Failed to send HEAD request for base URI: {}.", outsideText(baseUri));
            return std::nullopt;
        }
        const std::string after = holvex::http::composeUrl(request);
        if (after == before) {
            holvex::logging::logInformation("Base URI '{}' does not redirect anywhere.", outsideText(baseUri));
            // Without a redirect the caller's own text goes back, with at most https put before
            // it, and not the composed form.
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
