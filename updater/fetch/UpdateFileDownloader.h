#pragma once
// Downloading the files of a component: each file on the update server is a zip archive holding
// exactly the file itself, fetched from the component's base URI joined with the file's resource
// name and unpacked into the component's download folder. Requests run on the HTTP client's worker
// threads; the outcome of each arrives through one of three callbacks, exactly once per request.

#include "online/HttpMessage.h"
#include "online/RequestSender.h"
#include "online/ResponseListener.h"
#include "online/Url.h"
#include "updater/fetch/LinkWatch.h"
#include "updater/fetch/StreamingUnpacker.h"
#include "updater/shared/UpdatableComponent.h"

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace holvex::updater_shared {

class IFileDownloadClient : public QObject {
    Q_OBJECT

public:
    using FileCallback = std::function<void(const std::shared_ptr<UpdatableFile>&)>;

    /// Registers the signal's argument type, so that receivers on other threads get it queued.
    IFileDownloadClient();
    ~IFileDownloadClient() override = default;

    /// Starts the download of one file into `folder` and returns at once. Exactly one of the
    /// callbacks follows, on another thread, or on the calling thread when the download cannot even
    /// start (then onFailure). An empty `onAborted` means an aborted download ends silently.
    /// `progressFlag` 1 asks for the downloadedBytes signal and the size in the log line.
    virtual void downloadFile(const std::string& baseUri, const std::string& folder,
                              std::shared_ptr<UpdatableFile> file, int progressFlag, FileCallback onSuccess,
                              FileCallback onFailure, FileCallback onAborted = {}) = 0;

    /// Aborts every download still running; their onAborted callbacks may run on the calling
    /// thread, so callers must not hold a lock that those callbacks take.
    virtual void abortAll() = 0;

    /// The time by which, without further progress (a byte received, a download begun or ended),
    /// every download still outstanding will have called back. A caller that is still waiting for
    /// a callback after it takes that download as lost. Any thread may ask.
    virtual std::chrono::steady_clock::time_point outcomeDeadline() const = 0;

signals:
    /// The size of a file that was downloaded and unpacked; emitted on a worker thread.
    void downloadedBytes(std::uint64_t bytes);
};

} // namespace holvex::updater_shared

namespace orv::updater_components {

/// The manifest's size of a file is its unpacked size: the most its archive may take on the wire is
/// that plus what deflate and the zip structure add to an incompressible or empty file.
std::uint64_t archiveLimitOf(std::uint64_t signedSize);

/// The downloaded copy takes the permissions of the installed file at its path; a new ".exe" gets
/// 0755, so that a changed program can start. Anything else keeps what unpacking gave it. False
/// after logging when the permissions could not be set.
bool adoptInstalledMode(const std::string& installed, const std::string& downloaded);

/// "{protocol}://{domain}:{port}/{path}" followed by "?{query}" when there is a query.
std::string composeUrlText(const holvex::http::UrlParts& url);

/// The base URI as the downloads use it: one without a scheme (a bare host name, as the manifest's
/// default gives it) gets "https://" in front; one with a scheme is returned unchanged.
std::string withDefaultScheme(const std::string& baseUri);

namespace internals {

/// What one request is about.
struct FileDownloadContext {
    holvex::http::UrlParts url;
    /// The component's download folder; the file is unpacked into it under its own path.
    std::string folder;
    std::shared_ptr<holvex::updater_shared::UpdatableFile> file;
    int progressFlag = 0;
};

/// Unpacks an archive held whole in memory as a download unpacks it while it arrives (see
/// StreamingUnpacker): one entry named like the file, not larger than the file's signed size.
/// False after logging why (with a failed_extracting_files report for an entry that could not be
/// unpacked).
bool unpackDownloadedFile(const FileDownloadContext& context, const std::string& body);

/// What the downloader and its listeners share: the running requests, and the guarantee that no
/// callback starts once the downloader is gone. Listeners hold it, never the downloader itself.
class DownloaderCore {
public:
    /// Marks each request's outcome as delivered, so that an abort handler and a listener never
    /// both report one request.
    using Delivery = std::shared_ptr<std::atomic<bool>>;

    /// Runs the callback unless the request's outcome was delivered already or the core is closed;
    /// the downloader's signal may be emitted inside it.
    void deliver(const Delivery& delivery, const std::function<void()>& callback);
    /// No callback starts after it; waits for those that are running.
    void close();

    void add(std::uint64_t number, const holvex::http::HttpRequest& request);
    void remove(std::uint64_t number);
    /// The recorded requests in number order; forgets them.
    std::map<std::uint64_t, holvex::http::HttpRequest> takeAll();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    bool closed_ = false;
    int running_ = 0;
    std::map<std::uint64_t, holvex::http::HttpRequest> activeRequests_;
};

} // namespace internals

class UpdateFileDownloader : public holvex::updater_shared::IFileDownloadClient {
    Q_OBJECT

public:
    /// The request sender is borrowed and must outlive the downloader. The downloads keep the pace
    /// together; `bandwidthLimit` answers the limit in force (none when empty).
    explicit UpdateFileDownloader(holvex::http::RequestSender& requestSender, DownloadPace pace = {},
                                  internals::LinkWatch::BandwidthLimit bandwidthLimit = {});
    /// Returns once no callback is running; later outcomes of running requests are dropped.
    ~UpdateFileDownloader() override;
    UpdateFileDownloader(const UpdateFileDownloader&) = delete;
    UpdateFileDownloader& operator=(const UpdateFileDownloader&) = delete;

    /// The archive is unpacked while it arrives (never held whole) and refused at the first byte
    /// beyond the file's signed size or its archive's limit; redirects are followed to https only.
    /// Each wait of the request lasts up to the pace's wait limit, so that a link that pauses for
    /// less than the stall limit loses no download.
    /// A download that the pace cuts fails (onFailure), as do one of a request that found no thread
    /// to perform it and one that could not start: a URL that does not parse, a refused send, a
    /// watch of the pace that cannot start. These log "Error while downloading file '<url>': <text>"
    /// and call onFailure at once.
    void downloadFile(const std::string& baseUri, const std::string& folder,
                      std::shared_ptr<holvex::updater_shared::UpdatableFile> file, int progressFlag,
                      FileCallback onSuccess, FileCallback onFailure, FileCallback onAborted = {}) override;
    void abortAll() override;
    /// The pace's: progress, then two stall limits (one until every outstanding download is cut,
    /// one for it to report).
    std::chrono::steady_clock::time_point outcomeDeadline() const override;

    /// Sends a HEAD request for the base URI (five attempts on time-outs) and gives the URI the
    /// request ended at: the base URI itself without a redirect, the redirect's target with one.
    /// Empty when the request failed, the URI is no http(s) URL or it redirects to anything but
    /// https.
    static std::optional<std::string> resolveBaseUri(holvex::http::RequestSender& requestSender,
                                                     const std::string& baseUri);

private:
    void startDownload(const internals::FileDownloadContext& context, const FileCallback& onSuccess,
                       const FileCallback& onFailure, const FileCallback& onAborted);

    holvex::http::RequestSender& requestSender_;
    /// The per-wait time-out of every download request.
    const std::chrono::seconds waitLimit_;
    std::shared_ptr<internals::DownloaderCore> core_;
    /// Declared after the core: it stops (and finishes a cut it is making) before the core goes.
    std::shared_ptr<internals::LinkWatch> watch_;
    std::uint64_t nextRequestNumber_ = 0;
};

} // namespace orv::updater_components
