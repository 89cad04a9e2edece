#pragma once
// Bringing one component of an update to the point where the mover can install it: whether it needs
// an update at all, which of its files must be downloaded, the downloads themselves with a bounded
// number of attempts per file, the check of every downloaded file against the manifest, and for the
// updater's own component a complete runnable copy in the prefetch folder.

#include "online/RequestSender.h"
#include "updater/fetch/UpdateFileDownloader.h"
#include "updater/install/PrefetchPublication.h"
#include "updater/shared/UpdatableComponent.h"
#include "updater/shared/UpdaterConfiguration.h"

#include <QObject>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv::updater_components {

namespace internals {

/// What the download engine and the download callbacks share. The callbacks hold it, never the
/// component updater: a callback that comes after the engine stopped waiting for it (see
/// IFileDownloadClient::outcomeDeadline) finds it still there.
struct DownloadBook {
    using FilePointer = std::shared_ptr<holvex::updater_shared::UpdatableFile>;

    std::mutex mutex;
    std::condition_variable changed;
    std::set<FilePointer> filesInProgress;
    std::set<FilePointer> failedFiles;
};

} // namespace internals

enum class ComponentUpdateResult {
    Success = 0,
    /// Prefetch only: no file had to be taken from the download folder.
    NothingUpdated = 1,
    /// Preparing the file lists failed; for a trampoline, copying the installed files failed.
    PreparationFailed = 3,
    DownloadFailed = 4,
    /// A downloaded file does not match its digest after download and unpacking.
    VerificationFailed = 5,
    /// Prefetch only: copying into the prefetch folder failed.
    CopyFailed = 6,
    SymlinkFailed = 7,
    PrefetchDirectoryFailed = 8,
};

/// The rule of isUpdateNeeded for parsed versions: outside production always; otherwise when the
/// remote version is newer, or differs while the channel changes.
bool updateNeeded(const holvex::updater_shared::UpdatableComponent& component, bool testEnvironment);

class ComponentUpdater : public QObject {
    Q_OBJECT

public:
    using Files = std::vector<std::shared_ptr<holvex::updater_shared::UpdatableFile>>;

    /// The configuration, the downloader and the request sender are borrowed and must outlive it.
    ComponentUpdater(std::shared_ptr<holvex::updater_shared::UpdatableComponent> component,
                     const holvex::updater_shared::IUpdaterConfiguration& configuration,
                     holvex::updater_shared::IFileDownloadClient& downloader,
                     holvex::http::RequestSender& requestSender);

    /// Forced, or as updateNeeded decides; a version that does not parse counts as needing one.
    bool isUpdateNeeded() const;

    /// Downloads the files that neither the install nor the download folder holds in their current
    /// form. On success `downloadedFiles` lists every file now waiting in the download folder.
    /// Success, PreparationFailed, DownloadFailed or VerificationFailed.
    ComponentUpdateResult downloadComponent(const std::string& baseUri, Files& downloadedFiles);

    /// Builds the complete updated component in the prefetch folder: downloaded files, verified
    /// first, then the installed files that are current. The copy is built beside the published
    /// one, every file checked against its signed SHA-256 value, and only then takes the published
    /// copy's place in one step: a failure, or a kill, leaves the published copy as it was.
    ComponentUpdateResult prefetch(const std::string& baseUri);

    /// Copies the installed component unchanged into the prefetch folder, published as a prefetch
    /// is; a failure leaves the published copy as it was.
    ComponentUpdateResult trampoline();

    std::uint64_t bytesUpdatedSoFar() const;

signals:
    void bytesUpdated(std::uint64_t totalBytes);

public slots:
    void onBytesDownloaded(std::uint64_t bytes);

private:
    bool prepareFiles(const Files& files, Files& missing, Files& downloaded);
    /// The download engine: every file requested at once, a failed one again until it failed three
    /// times (stale copies found by the integrity check count as failures too), then everything
    /// still running aborted. Returns once no request of it is outstanding, or once the
    /// downloader's outcome deadline passed without a callback (the run fails then).
    bool downloadFiles(const std::string& baseUri, const Files& files);
    /// Waits for the requests in flight to settle: empty once every one succeeded, the files that
    /// failed fewer than three times to request again, or nothing once a file failed for the third
    /// time or the outcome deadline passed.
    std::optional<Files> awaitRound();
    /// Aborts every request still running and waits until each has called back, or until the
    /// outcome deadline passed. `waitingNote`, unless empty, is logged between the two.
    void abortAndDrain(std::string_view waitingNote);
    /// Waits on the book (its mutex held through `lock`) until `done`; false once the downloader's
    /// outcome deadline passed first: a callback lost on the way must not hold the run for ever.
    bool awaitBook(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);
    bool verifyFiles(const Files& files);
    bool copyFiles(const Files& files, const std::string& from, const std::string& to);
    bool copyFile(const holvex::updater_shared::UpdatableFile& file, const std::string& from, const std::string& to);
    /// Below `folder` joined with the component id.
    bool createSymlinks(const std::vector<std::shared_ptr<holvex::updater_shared::UpdatableSymlink>>& symlinks,
                        const std::string& folder);
    /// Makes an empty staging folder for the copy, removing what an earlier run left there.
    bool preparePrefetchDirectory();
    void removePrefetchDirectory();
    /// Whether every file of the staged copy matches its signed SHA-256 value.
    bool verifyStagedCopy(const Files& files);
    /// Puts the staged copy in the place of the published one (PrefetchPublication.h says how a kill
    /// or a power cut in between is finished by the next run's finishInterruptedPublish).
    bool publishPrefetchedCopy();
    /// Finishes a publication that a marker says was under way, or clears what an unmarked one
    /// left. False after a logged error when the published copy could not be put right or the
    /// marker could not be removed: no staging may start then.
    bool finishInterruptedPublish();
    /// The component's folders and marker in the prefetch folder.
    PrefetchPublication publication() const;
    std::string stagingFolder() const;
    /// The published copy's earlier self while a publication runs.
    std::string previousCopyFolder() const;
    /// Exists while a publication runs (after the staged copy is whole).
    std::string publishMarker() const;

    /// Enters the file in the book as in progress, then asks the downloader for it (with the mutex
    /// released: the downloader may call back on this thread).
    void requestDownload(const std::string& baseUri, const std::shared_ptr<holvex::updater_shared::UpdatableFile>& file);
    /// The callbacks, on the downloader's threads: each changes the book and wakes the engine.
    static void onDownloadSucceeded(internals::DownloadBook& book, const std::string& installFolder,
                                    const std::string& downloadFolder,
                                    const std::shared_ptr<holvex::updater_shared::UpdatableFile>& file);
    static void onDownloadFailed(internals::DownloadBook& book,
                                 const std::shared_ptr<holvex::updater_shared::UpdatableFile>& file);
    static void onDownloadAborted(internals::DownloadBook& book,
                                  const std::shared_ptr<holvex::updater_shared::UpdatableFile>& file);

    std::string componentDownloadFolder() const;
    std::string componentPrefetchFolder() const;
    void emitBytesUpdated();

    const holvex::updater_shared::IUpdaterConfiguration& configuration_;
    holvex::updater_shared::IFileDownloadClient& downloader_;
    holvex::http::RequestSender& requestSender_;
    std::shared_ptr<holvex::updater_shared::UpdatableComponent> component_;
    std::uint64_t bytesUpdated_ = 0;
    std::shared_ptr<internals::DownloadBook> book_ = std::make_shared<internals::DownloadBook>();
};

} // namespace orv::updater_components
