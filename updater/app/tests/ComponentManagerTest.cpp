// The component manager over a scripted manifest service and component updaters that really write
// the download folder, with the real state files, mover and instance guard.

#include "testing/FileContents.h"
#include "updater/app/ComponentManager.h"
#include "updater/install/ComponentMover.h"
#include "updater/install/InterruptedMove.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/install/UpdateRecording.h"
#include "updater/install/UpdateStateFile.h"
#include "updater/shared/UpdatableComponent.h"
#include "testing/updater/MoverTestSupport.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using holvex::commandline::CmdlineOptions;
using holvex::fundamentals::toInt;
using holvex::process_launching::LaunchedInfo;
using holvex::process_launching::StartInfo;
using holvex::updater_metadata::MetadataRetrievalResult;
using holvex::updater_metadata::UpdateStateFile;
using holvex::updater_shared::UpdatableComponent;
using holvex::updater_shared::UpdatableFile;
using orv::updater_components::ComponentManager;
using ::testing::Contains;
using ::testing::Not;

// Both ids serve as map keys in the script, as folder names under the download and prefetch
// folders, and through mountPointGroup as group names in the settings file, so a changed id has to
// change in the literals of the tests too.
constexpr const char* launcherId = "desktop-orv-launcher";
constexpr const char* updaterId = "desktop-orv-updater";

/// One component as the manifest service describes it.
struct Release {
    std::string version;
    std::map<std::string, std::string> files; ///< path to content
};

/// What the scripted service offers: a release per component, or a failed retrieval.
struct Service {
    // A component without an entry in `failures` must have one here: the client and the updater
    // look it up with at(), which throws std::out_of_range for an unknown id.
    std::map<std::string, Release> releases;
    // Looked at before `releases`, so an id in both maps fails. Erase the entry to make the
    // component retrievable again within the same test.
    std::map<std::string, MetadataRetrievalResult> failures;
    /// Content the file server gives instead of the release's (a tampered download).
    std::map<std::string, std::string> served;
    /// SHA-256 values the manifest signs instead of the release's ("<id>/<path>"): another build.
    std::map<std::string, std::string> signedSha256;
    // Counts failed retrievals as well, so an unchanged value proves that a run did not ask the
    // service at all.
    int retrievals = 0;
};

// Holds the script by reference and no state of its own. A test can therefore change the service
// between two runs, and the next retrieval answers from the changed script.
class ScriptedManifestClient : public holvex::updater_shared::IWebConfigClient {
public:
    explicit ScriptedManifestClient(Service& service) : service_(service) {}

    // Fills the component in place. A failure returns before any field is set, so the component
    // keeps what it had. A success appends to `files`, so one component object must not be
    // retrieved twice, or its files would be listed double.
    MetadataRetrievalResult retrieveMetadata(const std::shared_ptr<UpdatableComponent>& component) override
    {
        ++service_.retrievals;
        if (service_.failures.count(component->id) != 0) {
            return service_.failures[component->id];
        }
        const Release& release = service_.releases.at(component->id);
        component->remoteVersion = release.version;
        component->baseUri = "https://files.example/" + component->id;
        for (const auto& [path, content] : release.files) {
            auto file = std::make_shared<UpdatableFile>();
            file->path = path;
            file->resource = path;
            // Size and digests come from the release's content, never from `served`. Content
            // served differently thus disagrees with the manifest, as a tampered file would.
            file->size = content.size();
            file->hash = mover_test::digest(content, QCryptographicHash::Md5);
            file->sha256 = mover_test::digest(content, QCryptographicHash::Sha256);
            // Replaces the SHA-256 value alone. The MD5 value still fits the content, so the two
            // digests of one file can be made to disagree, which the signed hash test needs.
            if (const auto other = service_.signedSha256.find(component->id + "/" + path);
                other != service_.signedSha256.end()) {
                file->sha256 = other->second;
            }
            component->files.push_back(file);
        }
        return MetadataRetrievalResult::OK;
    }

private:
    Service& service_;
};

/// Records what the manager asked of the component updaters.
struct UpdateLog {
    // Entries are "<op> <id>" in call order, for instance "download desktop-orv-launcher". Tests
    // compare the whole list, so an unexpected extra operation fails them as well.
    std::vector<std::string> operations;
    std::map<std::string, int> results; ///< operation "<op> <id>" to its scripted result
};

// Stands in for the real component updater but leaves real files behind, because the state check
// and the mover under test read the disk. Service and log are references into the fixture, which
// must outlive the object; folders are kept as copies.
class WritingComponentUpdate : public orv::updater_components::ComponentUpdateWork {
public:
    WritingComponentUpdate(std::shared_ptr<UpdatableComponent> component, const std::string& downloadFolder,
                           const std::string& prefetchFolder, Service& service, UpdateLog& log)
        : component_(std::move(component)), downloadFolder_(downloadFolder), prefetchFolder_(prefetchFolder),
          service_(service), log_(log)
    {
    }

    // Compares for inequality, not for order: a remote version lower than the installed one counts
    // as an update too.
    bool isUpdateNeeded() override { return component_->currentVersion != component_->remoteVersion; }

    int downloadComponent() override
    {
        const std::string folder = downloadFolder_ + "/" + component_->id;
        std::uint64_t bytes = 0;
        for (const auto& file : component_->files) {
            file->checkFileIntegrity(component_->installPath, folder);
            if (file->integrityState == holvex::updater_shared::FileIntegrityState::NeedsDownload) {
                const std::string key = component_->id + "/" + file->path;
                const std::string content = service_.served.count(key) != 0
                                                ? service_.served[key]
                                                : service_.releases.at(component_->id).files.at(file->path);
                testing_support::writeFile(fs::path(folder) / file->path, content);
                // Mirrors what was written in this run. A file already in order is left out, so
                // the list can be shorter than `files`.
                component_->downloadedFiles.push_back(file);
            }
            // Adds the size of files that were not written too, so the launcher reports 19 + 7 =
            // 26 bytes although 19 were fetched. The progress then adds up against a total that
            // covers whole components.
            bytes += file->size;
        }
        // The handler is null until connectProgress is called, and a download without progress is
        // allowed. The report comes once, after the last file, hence a single "progressed" event
        // per component.
        if (handler_ != nullptr) {
            handler_->handleComponentBytesUpdated(bytes);
        }
        // The scripted result is applied after the files were written, so a scripted failure still
        // leaves its files on the disk.
        return record("download");
    }

    int prefetch() override
    {
        // The content differs from the one trampoline() writes to the same path, so the two ways
        // of building the copy can be told apart on the disk.
        testing_support::writeFile(fs::path(prefetchFolder_) / component_->id / "ORVupdater.exe", "new copy");
        return record("prefetch");
    }

    int trampoline() override
    {
        testing_support::writeFile(fs::path(prefetchFolder_) / component_->id / "ORVupdater.exe", "installed copy");
        return record("trampoline");
    }

    // Keeps the address and takes no ownership: the handler has to live until the download has
    // reported.
    void connectProgress(holvex::updater_shared::ProgressNotificationHandler& handler) override { handler_ = &handler; }

private:
    // Logs first, then looks up the result under the same key. An operation with no scripted
    // result answers 0, so tests script just the failures they need.
    int record(const std::string& operation)
    {
        const std::string key = operation + " " + component_->id;
        log_.operations.push_back(key);
        return log_.results.count(key) != 0 ? log_.results[key] : 0;
    }

    std::shared_ptr<UpdatableComponent> component_;
    std::string downloadFolder_;
    std::string prefetchFolder_;
    Service& service_;
    UpdateLog& log_;
    holvex::updater_shared::ProgressNotificationHandler* handler_ = nullptr;
};

// Turns the calls into strings in one list, so a single comparison checks both the values and
// their order. The list is not cleared between runs of the same test.
class RecordingVisualization : public holvex::updater_shared::NullVisualizator {
public:
    void started() override { events.push_back("started"); }
    void finished() override { events.push_back("finished"); }
    void progress(std::uint64_t done, std::uint64_t total) override
    {
        events.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
    }
    void progressed(std::uint64_t done) override { events.push_back("progressed " + std::to_string(done)); }
    std::vector<std::string> events;
};

// The content lengths matter: "launcher v1" has 11 bytes, "launcher v2, larger" 19, "pack v1" 7
// and "updater v1" 10. Progress totals and the same-length tampering test are built on them, so
// changing a text means recomputing those.
const Release launcherV1{"1.0.0.0", {{"ORVlauncher.exe", "launcher v1"}, {"data/pack.bin", "pack v1"}}};
const Release launcherV2{"2.0.0.0", {{"ORVlauncher.exe", "launcher v2, larger"}, {"data/pack.bin", "pack v1"}}};
const Release updaterV1{"1.0.0.0", {{"ORVupdater.exe", "updater v1"}}};
const Release updaterV2{"2.0.0.0", {{"ORVupdater.exe", "updater v2"}}};

// Gives a test an installed version 1 of both components and a scripted world around the manager.
// What carries over from one manager() call to the next is the disk and these members, so several
// calls in one test play successive updater runs.
class ComponentManagerTest : public updater_test::UpdaterTest {
protected:
    ComponentManagerTest()
    {
        // Both components share one install folder, as the two path options in manager() also say.
        // Their file names do not overlap.
        install(launcherV1);
        install(updaterV1);
        settings = orv::updater_components::openSelfUpdateSettings(QString::fromStdString(path("self-update.ini")));
        for (const char* id : {launcherId, updaterId}) {
            settings->setValue(orv::updater_components::mountPointGroup(id) + "/version", "1.0.0.0");
            settings->setValue(orv::updater_components::mountPointGroup(id) + "/channel", "master");
        }
        // QSettings may hold written values in memory; sync() puts them into the file, which
        // `selfUpdate` names by the same path.
        settings->sync();
        // The service starts with the installed versions, so nothing is new until a test replaces
        // a release.
        service.releases = {{launcherId, launcherV1}, {updaterId, updaterV1}};
        // The hooks capture the fixture and read its members when called, so changes a test makes
        // to `service`, `updates` or `verifies` reach managers that already exist.
        services.makeManifestClient = [this] { return std::make_unique<ScriptedManifestClient>(service); };
        services.makeComponentUpdaters = [this] {
            struct Factory : orv::updater_components::ComponentUpdateWorkFactory {
                ComponentManagerTest* test;
                std::unique_ptr<orv::updater_components::ComponentUpdateWork> make(
                    std::shared_ptr<UpdatableComponent> component) override
                {
                    return std::make_unique<WritingComponentUpdate>(component, test->downloadFolder(),
                                                                    test->prefetchFolder(), test->service,
                                                                    test->updates);
                }
            };
            auto factory = std::make_unique<Factory>();
            factory->test = this;
            return factory;
        };
        services.environment = [] { return std::string("master"); };
        services.instance = &guard;
        // Records the checked path before answering, so a refused copy shows up in `verified` too.
        services.verifyUpdater = [this](const std::string& folder, const std::string& file) {
            verified.push_back(folder + "/" + file);
            return verifies;
        };
        // Starts no process: it keeps the start information for the test and answers with a
        // made-up process id.
        services.startDetached = [this](const StartInfo& startInfo) {
            // The new copy must find the lock free.
            orv::instance::UpdaterInstance other(locksFolder());
            other.lock();
            started.push_back(startInfo);
            LaunchedInfo launched;
            launched.pid = holvex::process_launching::Pid(77);
            return launched;
        };
        services.bringToForeground = [](holvex::process_launching::Pid) { return true; };
    }

    std::string installFolder() const { return path("install"); }
    // Download, prefetch and locks folders are siblings under "data". Tests that list "data" for
    // renamed download folders therefore have to filter by name.
    std::string downloadFolder() const { return path("data/download"); }
    std::string prefetchFolder() const { return path("data/prefetch"); }
    std::string locksFolder() const { return path("data/locks"); }

    // Writes over the files of the release and deletes nothing, so files of an earlier install()
    // stay.
    void install(const Release& release)
    {
        for (const auto& [file, content] : release.files) {
            testing_support::writeFile(fs::path(installFolder()) / file, content);
        }
    }

    std::map<std::string, std::string> installed() const { return mover_test::tree(installFolder()); }

    /// A manager as one updater run makes it, with the launcher's options and more.
    ComponentManager& manager(const std::string& extraOptions = "")
    {
        // Update and redist path are the same folder, so launcher and updater are moved into one
        // place and their files appear together in installed().
        std::vector<std::string> arguments{"/opt/orv/ORVupdater.exe", "/updateClient",
                                           "/clientUpdatePath=" + installFolder(), "/updateRedist",
                                           "/redistUpdatePath=" + installFolder(), "/noElevationRequired"};
        // Splits at white space: "/noUpdatePending /forceUpdate" becomes two arguments. An option
        // with a space inside cannot be passed this way.
        std::istringstream extra(extraOptions);
        for (std::string word; extra >> word;) {
            arguments.push_back(word);
        }
        // The fixture owns the run, and the returned reference is valid until that run leaves
        // `runs`. Holding runs by unique_ptr keeps earlier ones at their address when the vector
        // grows.
        runs.push_back(std::make_unique<Run>(arguments, downloadFolder(), prefetchFolder()));
        // Made in a second step because the manager takes the configuration that lives inside the
        // run.
        runs.back()->manager = std::make_unique<ComponentManager>(runs.back()->configuration, selfUpdate, services);
        return *runs.back()->manager;
    }

    void expectVersionTwoInstalledAndRecorded()
    {
    EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"ORVlauncher.exe", "launcher v2, larger"},
                                                               {"data/pack.bin", "pack v1"},
                                                               {"ORVupdater.exe", "updater v2"}}));
    // Reads in what the manager wrote to the file; without it this QSettings object could answer
    // with the values the constructor set.
    settings->sync();
    EXPECT_EQ(settings->value("mount-point-desktop-orv-launcher/version").toString(), "2.0.0.0");
    EXPECT_EQ(settings->value("mount-point-desktop-orv-updater/version").toString(), "2.0.0.0");
    }

    /// A Move run that moved both components and died, after committing the launcher's journal
    /// when `committed`.
    void killedMove(bool committed)
    {
        ComponentManager& move = manager("/updateStrategy=Move");
        // The check has to come first, because the loop below moves the files listed in each
        // component's downloadedFiles. The ASSERT macros leave just this helper on failure; the
        // calling test goes on.
        ASSERT_EQ(toInt(move.checkPendingUpdate()), 0);
        // Done by hand since moveAllComponents() is bypassed here: the movers are driven directly
        // so that the work can stop halfway.
        UpdateStateFile(downloadFolder()).markInProgress();
        // One record covers both components and is taken before either is moved. The launcher's
        // commit below therefore also carries what is to be recorded for the updater.
        const orv::updater_components::UpdateRecord record =
            orv::updater_components::updateRecordOf(move.components(), selfUpdate).value();
        // Ends with the files of both components in the install folder. Without `committed`
        // neither journal holds a commit; with it the launcher's does and the updater's does not.
        // The settings file is not written in either case.
        for (const char* id : {launcherId, updaterId}) {
            orv::updater_components::ComponentMover mover(runs.back()->configuration, move.components().at(id));
            ASSERT_EQ(mover.moveComponent(move.components().at(id)->downloadedFiles),
                      orv::updater_components::ComponentMoverResult::Success);
            if (committed && std::string(id) == launcherId) {
                mover.commit(record);
            }
        }
        // Dropped unfinished, as a killed process leaves it; its lock goes with it.
        runs.pop_back();
    }

    // Bundles what one run needs for its whole life. Members are built in declaration order, and
    // the configuration is built from the options, so `options` must stay first; the manager goes
    // first on destruction.
    struct Run {
        Run(const std::vector<std::string>& arguments, const std::string& download, const std::string& prefetch)
            : options(arguments), configuration(download, prefetch, options)
        {
        }
        CmdlineOptions options;
        orv::updater_components::UpdaterConfiguration configuration;
        std::unique_ptr<ComponentManager> manager;
    };

    Service service;
    UpdateLog updates;
    std::unique_ptr<QSettings> settings;
    // Names the same file as `settings`: the manager works through this object, while tests look
    // at the result through the QSettings one.
    orv::updater_components::SelfUpdateSettingsFile selfUpdate{path("self-update.ini")};
    orv::instance::UpdaterInstance guard{locksFolder()};
    orv::updater_components::ComponentManagerServices services;
    // Declared after the service, the log, the guard and the hooks, so on destruction the managers
    // go before the things they refer to.
    std::vector<std::unique_ptr<Run>> runs;
    RecordingVisualization visualization;
    std::vector<std::string> verified;
    // Read at call time by the verifyUpdater hook; false makes the copy count as not verified.
    bool verifies = true;
    std::vector<StartInfo> started;
};

TEST_F(ComponentManagerTest, DownloadFetchesTheUpdateIntoAFreshFolderAndRecordsItsVersion)
{
    testing_support::writeFile(fs::path(downloadFolder()) / "leftover/old.bin", "stale");
    service.releases[launcherId] = launcherV2;

    EXPECT_EQ(toInt(manager().downloadAllComponents(visualization)), 1);

    // data/pack.bin is missing on purpose: its content is the same in both releases, so the
    // installed file serves.
    EXPECT_EQ(mover_test::tree(downloadFolder() + "/" + launcherId),
              (std::map<std::string, std::string>{{"ORVlauncher.exe", "launcher v2, larger"}}));
    EXPECT_FALSE(fs::exists(downloadFolder() + "/leftover"));
    const UpdateStateFile state(downloadFolder());
    const holvex::updater_metadata::PendingVersion pending = state.readVersion();
    EXPECT_EQ(pending.version, holvex::fundamentals::Version(2, 0, 0, 0));
    EXPECT_EQ(pending.generation, 7);
    EXPECT_EQ(state.readState(), holvex::updater_metadata::UpdateState::Downloaded);
    // Only the launcher needed an update; the install is untouched.
    EXPECT_EQ(updates.operations, (std::vector<std::string>{"download desktop-orv-launcher"}));
    EXPECT_EQ(installed().at("ORVlauncher.exe"), "launcher v1");
    // 19 + 7 bytes of the launcher and 10 of the updater.
    EXPECT_EQ(visualization.events,
              (std::vector<std::string>{"progress 0/36", "started", "progressed 26", "finished"}));
    // The download folder's neighbours (the renamed old folder) are gone too.
    for (const auto& entry : fs::directory_iterator(path("data"))) {
        // rfind with position 0 tests for a prefix. The folder "download" itself passes because
        // the prefix includes the dot.
        EXPECT_EQ(entry.path().filename().string().rfind("download.", 0), std::string::npos) << entry.path();
    }
}

TEST_F(ComponentManagerTest, EarlierDownloadFoldersThatCouldNotBeDeletedGoAtTheNextPreparation)
{
    // What a preparation left when it could not delete the folder it renamed (a file another
    // program held), and neighbours of other names, which stay.
    testing_support::writeFile(path(std::string("data/download.QWERTYUIOP/") + launcherId + "/ORVlauncher.exe"), "old update");
    // These three miss the shape of a renamed folder in one point each: "keep" is short and lower
    // case, "ABCDEFGHIJK" has eleven letters instead of ten, and "abcdefghij" has ten but in lower
    // case. QWERTYUIOP and LINKLINKLI, ten capitals, are the ones that go.
    testing_support::writeFile(path("data/download.keep/mine.txt"), "mine");
    testing_support::writeFile(path("data/download.ABCDEFGHIJK/mine.txt"), "mine");
    testing_support::writeFile(path("data/download.abcdefghij/mine.txt"), "mine");
    testing_support::writeFile(path("precious/keep.txt"), "keep");
    // The link has a matching name and leads to a folder with a file in it. A deletion that
    // followed links would take keep.txt along.
    fs::create_directory_symlink(path("precious"), path("data/download.LINKLINKLI"));
    testing_support::writeFile(fs::path(downloadFolder()) / "leftover/old.bin", "stale");
    service.releases[launcherId] = launcherV2;

    EXPECT_EQ(toInt(manager().downloadAllComponents(visualization)), 1);

    std::set<std::string> neighbours;
    for (const auto& entry : fs::directory_iterator(path("data"))) {
        if (const std::string name = entry.path().filename().string(); name.rfind("download", 0) == 0) {
            neighbours.insert(name);
        }
    }
    EXPECT_EQ(neighbours, (std::set<std::string>{"download", "download.keep", "download.ABCDEFGHIJK",
                                                 "download.abcdefghij"}));
    // A link of such a name goes as a link.
    EXPECT_EQ(mover_test::tree(path("precious")), (std::map<std::string, std::string>{{"keep.txt", "keep"}}));
}

TEST_F(ComponentManagerTest, ADownloadFolderThatIsALinkIsReplacedWithoutFollowingIt)
{
    testing_support::writeFile(path("precious/keep.txt"), "keep");
    // The parent has to exist before the link can be made in it.
    fs::create_directories(path("data"));
    fs::create_directory_symlink(path("precious"), downloadFolder());
    service.releases[launcherId] = launcherV2;

    EXPECT_EQ(toInt(manager().downloadAllComponents(visualization)), 1);
    EXPECT_FALSE(fs::is_symlink(downloadFolder()));
    EXPECT_TRUE(fs::exists(downloadFolder() + "/" + launcherId + "/ORVlauncher.exe"));
    EXPECT_EQ(mover_test::tree(path("precious")), (std::map<std::string, std::string>{{"keep.txt", "keep"}}));
}

TEST_F(ComponentManagerTest, DownloadWithNothingNewLeavesAnEmptyDownloadFolder)
{
    // An old state file makes the folder non-empty, so ending up with an empty one shows that old
    // state is cleared even when no component has an update.
    UpdateStateFile(downloadFolder()).createStateFiles(holvex::fundamentals::Version(1, 5, 0, 0));
    EXPECT_EQ(toInt(manager().downloadAllComponents(visualization)), 0);
    EXPECT_TRUE(fs::is_directory(downloadFolder()));
    EXPECT_TRUE(fs::is_empty(downloadFolder()));
    EXPECT_TRUE(updates.operations.empty());
    EXPECT_THAT(lines(Poco::Message::PRIO_INFORMATION), Contains("Found old state file with version '1.5.0.0'."));
}

TEST_F(ComponentManagerTest, AnEmptyDownloadFolderIsLeftAsItIsButALinkToOneIsReplaced)
{
    const auto identity = [](const std::string& folder) {
        struct stat information {};
        // lstat looks at the path itself, so a link would give its own inode and not that of the
        // folder it names. A failed call gives 0.
        return ::lstat(folder.c_str(), &information) == 0 ? information.st_ino : ino_t{0};
    };
    // Every up-to-date check finds the folder the last one left: it is neither renamed nor made anew.
    fs::create_directories(downloadFolder());
    const ino_t before = identity(downloadFolder());
    EXPECT_EQ(toInt(manager().downloadAllComponents(visualization)), 0);
    // The same inode means the folder was not replaced. Since a file system may hand out a freed
    // number again, the log is checked as well for the absence of a move.
    EXPECT_EQ(identity(downloadFolder()), before);
    EXPECT_THAT(lines(Poco::Message::PRIO_INFORMATION), Contains("Successfully prepared download directory."));
    EXPECT_THAT(lines(Poco::Message::PRIO_INFORMATION),
                Not(Contains(::testing::StartsWith("Moving and deleting file or directory"))));

    // A link to an empty folder is not a folder of its own: it is replaced, the folder it names kept.
    fs::remove(downloadFolder());
    fs::create_directories(path("elsewhere"));
    fs::create_directory_symlink(path("elsewhere"), downloadFolder());
    EXPECT_EQ(toInt(manager().downloadAllComponents(visualization)), 0);
    EXPECT_FALSE(fs::is_symlink(downloadFolder()));
    EXPECT_TRUE(fs::is_directory(downloadFolder()));
    EXPECT_TRUE(fs::is_directory(path("elsewhere")));
}

TEST_F(ComponentManagerTest, NoUpdatePendingSkipsTheDownloadWithoutLockOrFiles)
{
    testing_support::writeFile(fs::path(downloadFolder()) / "leftover.bin", "kept");
    orv::instance::UpdaterInstance other(locksFolder());
    other.lock();
    // The answer is 3 although the lock is held, and not -17 as below, so the skip is decided
    // before the lock is tried.
    EXPECT_EQ(toInt(manager("/noUpdatePending").downloadAllComponents(visualization)), 3);
    EXPECT_EQ(service.retrievals, 0);
    EXPECT_TRUE(fs::exists(downloadFolder() + "/leftover.bin"));
    // Forced, it does not skip: the lock is taken and found held.
    EXPECT_EQ(toInt(manager("/noUpdatePending /forceUpdate").downloadAllComponents(visualization)), -17);
}

TEST_F(ComponentManagerTest, EveryChangingOperationAnswersLockedWhileAnotherUpdaterHoldsTheLock)
{
    service.releases[launcherId] = launcherV2;
    ASSERT_EQ(toInt(manager().downloadAllComponents(visualization)), 1);
    const auto downloadedBefore = mover_test::tree(downloadFolder());

    orv::instance::UpdaterInstance other(locksFolder());
    other.lock();
    // One manager serves all four calls: a refused lock must not leave it in a state where the
    // next operation gets past the lock.
    ComponentManager& second = manager();
    EXPECT_EQ(toInt(second.downloadAllComponents(visualization)), -17);
    EXPECT_EQ(toInt(second.prefetchUpdater(visualization, true)), -17);
    EXPECT_EQ(toInt(second.moveAllComponents(visualization)), -17);
    EXPECT_EQ(toInt(second.rollbackAllComponents(visualization)), -17);
    const auto informations = lines(Poco::Message::PRIO_INFORMATION);
    // Compares just the beginning, because the message goes on after it. Four lines are expected,
    // one for each refused operation.
    EXPECT_EQ(std::count_if(informations.begin(), informations.end(),
                            [](const std::string& line) {
                                return line.rfind("Could not lock process. Assuming another Updater is running. ",
                                                  0) == 0;
                            }),
              4);
    EXPECT_EQ(mover_test::tree(downloadFolder()), downloadedBefore);
    EXPECT_EQ(installed().at("ORVlauncher.exe"), "launcher v1");

    // Released, the lock is free for the next run.
    other.unlock();
    // The install is still at version 1, so the update counts as new and is downloaded afresh.
    EXPECT_EQ(toInt(manager().downloadAllComponents(visualization)), 1);
}

TEST_F(ComponentManagerTest, AFailedRetrievalKeepsTheDownloadedUpdate)
{
    service.releases[launcherId] = launcherV2;
    ASSERT_EQ(toInt(manager().downloadAllComponents(visualization)), 1);
    const auto downloadedBefore = mover_test::tree(downloadFolder());

    // The code tells the kinds of failure apart: OtherError gives -18, ParsingError -19 and
    // FirewallSuspected -36.
    const std::pair<MetadataRetrievalResult, int> failures[] = {{MetadataRetrievalResult::OtherError, -18},
                                                                {MetadataRetrievalResult::ParsingError, -19},
                                                                {MetadataRetrievalResult::FirewallSuspected, -36}};
    for (const auto& [failure, code] : failures) {
        // The launcher's manifest is the one whose version the pending update is compared with.
        service.failures[launcherId] = failure;
        ComponentManager& run = manager();
        EXPECT_EQ(toInt(run.downloadAllComponents(visualization)), code);
        EXPECT_FALSE(run.hasComponent(launcherId));
        // An unchanged tree shows that the download folder is not cleared before the manifest was
        // retrieved; otherwise a failed retrieval would cost the user the finished update.
        EXPECT_EQ(mover_test::tree(downloadFolder()), downloadedBefore);
    }
}

TEST_F(ComponentManagerTest, MoveInALaterRunInstallsTheCheckedUpdate)
{
    service.releases = {{launcherId, launcherV2}, {updaterId, updaterV2}};
    ASSERT_EQ(toInt(manager().downloadAllComponents(visualization)), 1);

    // A new manager knows nothing of the download run, so it must rebuild the update from the
    // folder and the manifest. checkPendingUpdate() does that and has to precede the move.
    ComponentManager& move = manager("/updateStrategy=Move");
    ASSERT_EQ(toInt(move.checkPendingUpdate()), 0);
    EXPECT_EQ(move.components().at(launcherId)->downloadedFiles.size(), 1u);
    ASSERT_EQ(toInt(move.moveAllComponents(visualization)), 0);

    expectVersionTwoInstalledAndRecorded();
    // The move leaves the state to the runner, marked as in progress.
    EXPECT_TRUE(fs::exists(UpdateStateFile(downloadFolder()).inProgressMarkerPath()));
}

TEST_F(ComponentManagerTest, PendingCheckRefusesAnotherVersionAndATamperedDownload)
{
    service.releases[launcherId] = launcherV2;
    ASSERT_EQ(toInt(manager().downloadAllComponents(visualization)), 1);

    // The files stay the same and just the version differs, so the refusal can come from nothing
    // but the version comparison.
    service.releases[launcherId] = Release{"3.0.0.0", launcherV2.files};
    EXPECT_EQ(toInt(manager().checkPendingUpdate()), -18);
    EXPECT_THAT(lines(Poco::Message::PRIO_ERROR),
                Contains("Version mismatch: 2.0.0.0 (pending) vs 3.0.0.0 (remote). Aborting update."));

    service.releases[launcherId] = launcherV2;
    // The replacement has 19 bytes like "launcher v2, larger", so a comparison of sizes would let
    // it through; the content has to be checked.
    testing_support::writeFile(fs::path(downloadFolder()) / launcherId / "ORVlauncher.exe", "launcher v2, evil!!");
    EXPECT_EQ(toInt(manager().checkPendingUpdate()), -19);
    EXPECT_EQ(installed().at("ORVlauncher.exe"), "launcher v1");

    // With the folder goes the state file, so there is no pending version to compare and the check
    // answers -18 again.
    fs::remove_all(downloadFolder());
    EXPECT_EQ(toInt(manager().checkPendingUpdate()), -18);
    EXPECT_THAT(lines(Poco::Message::PRIO_ERROR), Contains(::testing::StartsWith("Failed to obtain metadata. ")));
}

TEST_F(ComponentManagerTest, AnInterruptedMoveWaitsForReadyAndRollbackUndoesItWithoutTheNetwork)
{
    service.releases = {{launcherId, launcherV2}, {updaterId, updaterV2}};
    ASSERT_EQ(toInt(manager().downloadAllComponents(visualization)), 1);
    killedMove(false);
    const auto halfMoved = installed();
    ASSERT_EQ(halfMoved.at("ORVlauncher.exe"), "launcher v2, larger");

    // The launcher's next background run: nothing is retrieved or moved, the state says InProgress
    // so that Ready picks Rollback, and the answer makes the launcher run Ready at its quit.
    const int retrievals = service.retrievals;
    // Takes away the download and its state, so the runs below have to find the interrupted move
    // from what lies in the install folder.
    fs::remove_all(downloadFolder());
    // Answers 1, as after a finished download, although the service is not asked.
    EXPECT_EQ(toInt(manager("/updateStrategy=BackgroundNormal").downloadAllComponents(visualization)), 1);
    EXPECT_EQ(service.retrievals, retrievals);
    EXPECT_EQ(installed(), halfMoved);
    const UpdateStateFile state(downloadFolder());
    EXPECT_EQ(state.readState(), holvex::updater_metadata::UpdateState::InProgress);

    // Rollback with the update server gone and the download folder empty.
    service.failures = {{launcherId, MetadataRetrievalResult::OtherError},
                        {updaterId, MetadataRetrievalResult::OtherError}};
    // Goes back to version 1 because no journal holds a commit. Both retrievals would fail, so the
    // 0 shows that the rollback does not depend on them.
    EXPECT_EQ(toInt(manager("/updateStrategy=Rollback").rollbackAllComponents(visualization)), 0);
    EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"ORVlauncher.exe", "launcher v1"},
                                                               {"data/pack.bin", "pack v1"},
                                                               {"ORVupdater.exe", "updater v1"}}));
    EXPECT_FALSE(state.exists());
    EXPECT_FALSE(fs::exists(state.inProgressMarkerPath()));
}

TEST_F(ComponentManagerTest, OneCommittedJournalFinishesEveryComponent)
{
    service.releases = {{launcherId, launcherV2}, {updaterId, updaterV2}};
    ASSERT_EQ(toInt(manager().downloadAllComponents(visualization)), 1);
    // Killed between the commits of the two components: the launcher's journal holds the commit,
    // the updater's does not.
    killedMove(true);

    // The same strategy as in the test before, but the one commit turns it forward: undoing the
    // updater alone would mix two versions. The settings are checked as well, and since
    // killedMove() did not write them, this run must have.
    EXPECT_EQ(toInt(manager("/updateStrategy=Rollback").rollbackAllComponents(visualization)), 0);
    expectVersionTwoInstalledAndRecorded();
}

TEST_F(ComponentManagerTest, ARecordThatCannotBeWrittenFailsTheMoveAndTheNextStartFinishesIt)
{
    service.releases = {{launcherId, launcherV2}, {updaterId, updaterV2}};
    ASSERT_EQ(toInt(manager().downloadAllComponents(visualization)), 1);
    // The settings file cannot be replaced: a folder stands where its new bytes are written.
    fs::create_directories(path("self-update.ini.tmp/in-the-way"));

    ComponentManager& move = manager("/updateStrategy=Move");
    ASSERT_EQ(toInt(move.checkPendingUpdate()), 0);
    // The files are moved but the settings cannot be written, so the move answers -21 and leaves
    // the journal, which the later rollback run needs to finish.
    EXPECT_EQ(toInt(move.moveAllComponents(visualization)), -21);
    EXPECT_THAT(lines(Poco::Message::PRIO_ERROR),
                Contains("Could not record the update in '" + path("self-update.ini") + "'."));
    EXPECT_TRUE(fs::exists(installFolder() + "/desktop-orv-launcher.move-journal"));
    // Ends the run before the next one begins. `move` refers into it and must not be used
    // afterwards.
    runs.clear();

    fs::remove_all(path("self-update.ini.tmp"));
    EXPECT_EQ(toInt(manager("/updateStrategy=BackgroundNormal").downloadAllComponents(visualization)), 1);
    // The obstacle is gone, so the rollback run carries the update through instead of undoing it:
    // version 2 is installed, and both the version and the updater's file list are recorded.
    EXPECT_EQ(toInt(manager("/updateStrategy=Rollback").rollbackAllComponents(visualization)), 0);
    EXPECT_EQ(installed().at("ORVupdater.exe"), "updater v2");
    settings->sync();
    EXPECT_EQ(settings->value("mount-point-desktop-orv-launcher/version").toString(), "2.0.0.0");
    EXPECT_EQ(orv::updater_components::readUpdateFiles(*settings, updaterId),
              (std::vector<std::string>{installFolder() + "/ORVupdater.exe"}));
}

TEST_F(ComponentManagerTest, AMoveThatFailsTheSignedHashLeavesNothingForARollback)
{
    service.releases = {{launcherId, launcherV2}, {updaterId, updaterV2}};
    ASSERT_EQ(toInt(manager().downloadAllComponents(visualization)), 1);
    // The digest that chose the download matches; the signed SHA-256 value is another build's.
    service.signedSha256[std::string(updaterId) + "/ORVupdater.exe"] =
        mover_test::digest("another build", QCryptographicHash::Sha256);

    ComponentManager& move = manager("/updateStrategy=Move");
    // Passes in spite of the wrong SHA-256 value, which was scripted after the download; the
    // mismatch comes to light in the move below, with -47.
    ASSERT_EQ(toInt(move.checkPendingUpdate()), 0);
    EXPECT_EQ(toInt(move.moveAllComponents(visualization)), -47);
    // The launcher's own files were in order, yet it is at version 1 too: one bad component keeps
    // the whole update out.
    EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"ORVlauncher.exe", "launcher v1"},
                                                               {"data/pack.bin", "pack v1"},
                                                               {"ORVupdater.exe", "updater v1"}}));
    EXPECT_TRUE(orv::updater_components::existingMoveJournals(runs.back()->options).empty());
    // Nothing waits to be rolled back: the next start downloads again.
    const UpdateStateFile state(downloadFolder());
    EXPECT_FALSE(state.exists());
    EXPECT_FALSE(fs::exists(state.inProgressMarkerPath()));
}

TEST_F(ComponentManagerTest, ALockFileThatCannotBeWrittenIsNoRunningUpdater)
{
    service.releases[launcherId] = launcherV2;
    // The locks folder cannot be made: a file stands in its place (as a full disk would fail it).
    testing_support::writeFile(locksFolder(), "in the way");
    // Must differ from -17, the answer for a held lock, so that a caller does not wait for an
    // updater that is not running.
    EXPECT_EQ(toInt(manager().downloadAllComponents(visualization)), -49);
    EXPECT_THAT(lines(Poco::Message::PRIO_ERROR),
                Contains(::testing::StartsWith("Could not write the Updater's lock file.")));
}

TEST_F(ComponentManagerTest, PrefetchBuildsVerifiesAndStartsTheCopyWithNormal)
{
    service.releases[updaterId] = updaterV2;
    // The second argument asks for the copy to be started. With false the manager stops after
    // building it, as the failure test shows.
    EXPECT_EQ(toInt(manager("/silent").prefetchUpdater(visualization, true)), 0);

    EXPECT_EQ(updates.operations, (std::vector<std::string>{"prefetch desktop-orv-updater"}));
    const std::string copy = prefetchFolder() + "/desktop-orv-updater";
    EXPECT_EQ(verified, (std::vector<std::string>{copy + "/ORVupdater.exe"}));
    ASSERT_EQ(started.size(), 1u);
    // The path started is the one that was verified above, so the check covers the file that runs.
    EXPECT_EQ(started[0].command, copy + "/ORVupdater.exe");
    EXPECT_EQ(started[0].initialDirectory, copy);
    EXPECT_FALSE(started[0].waitForExit);
    const auto arguments = holvex::process_launching::toPlainArguments(started[0].arguments);
    EXPECT_THAT(arguments, Contains("/updateStrategy=Normal"));
    EXPECT_THAT(arguments, Contains("/silent"));
    EXPECT_THAT(arguments, Not(Contains("/noUpdatePending")));
}

TEST_F(ComponentManagerTest, PrefetchWithNothingNewTellsTheCopyThatNoUpdateIsPending)
{
    struct Case {
        Release launcher;
        bool pending;
    };
    // The updater stays at version 1 in both cases, so the copy comes from trampoline. What
    // changes is whether the launcher has something new, and that decides on the /noUpdatePending
    // argument.
    for (const Case& testCase : {Case{launcherV1, false}, Case{launcherV2, true}}) {
        SCOPED_TRACE(testCase.launcher.version);
        service.releases[launcherId] = testCase.launcher;
        // Both cases share the fixture's logs; without clearing them the second case would see the
        // first one's entries.
        started.clear();
        updates.operations.clear();
        EXPECT_EQ(toInt(manager().prefetchUpdater(visualization, true)), 0);
        EXPECT_EQ(updates.operations, (std::vector<std::string>{"trampoline desktop-orv-updater"}));
        ASSERT_EQ(started.size(), 1u);
        const auto arguments = holvex::process_launching::toPlainArguments(started[0].arguments);
        EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "/noUpdatePending"), testCase.pending ? 0 : 1);
    }
}

TEST_F(ComponentManagerTest, PrefetchFailuresAnswerTheirCodesAndStartNothing)
{
    // Background prefetch builds the copy and stops there.
    EXPECT_EQ(toInt(manager().prefetchUpdater(visualization, false)), 0);
    EXPECT_TRUE(verified.empty());

    verifies = false;
    EXPECT_EQ(toInt(manager().prefetchUpdater(visualization, true)), -33);

    verifies = true;
    // Replaces the hook before the next manager() call, which passes `services` to the new
    // manager. It stays in place to the end of the test.
    services.startDetached = [](const StartInfo&) -> LaunchedInfo {
        throw holvex::process_launching::ProcessError("gone");
    };
    EXPECT_EQ(toInt(manager().prefetchUpdater(visualization, true)), -33);
    EXPECT_THAT(lines(Poco::Message::PRIO_ERROR), Contains("Could not launch prefetched Updater!"));

    // Pairs of a component updater result and the manager's answer: 3, 4 and 5 fall together on
    // -20, 6 gives -21, 8 gives -33 and 2 gives -18. The start hook still throws, which would
    // answer -33, so the other codes show that these runs stopped at the build result.
    const std::pair<int, int> results[] = {{3, -20}, {4, -20}, {5, -20}, {6, -21}, {8, -33}, {2, -18}};
    for (const auto& [result, code] : results) {
        updates.results["trampoline desktop-orv-updater"] = result;
        EXPECT_EQ(toInt(manager().prefetchUpdater(visualization, true)), code) << result;
    }
    EXPECT_EQ(started.size(), 0u);

    // The updater's own manifest is the one that fails here, so the run ends with the parsing code
    // before any copy is built; the scripted trampoline result 2 would have given -18.
    service.failures[updaterId] = MetadataRetrievalResult::ParsingError;
    EXPECT_EQ(toInt(manager().prefetchUpdater(visualization, true)), -19);
}

} // namespace
