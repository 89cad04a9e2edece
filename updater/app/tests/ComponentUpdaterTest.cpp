// The component updater against a loopback HTTPS update server serving real zips: which files it
// fetches, its three attempts per file, the abort of the rest after a file fails for good, the
// check of what arrived, the prefetched and trampolined copies, and when an update is needed.

#include "updater/app/ComponentUpdater.h"

#include "testing/Polling.h"
#include "testing/RefusingPort.h"
#include "testing/ReportCollector.h"
#include "updater/fetch/UpdateFileDownloader.h"
#include "testing/updater/DownloadTestSupport.h"
#include "updater/shared/UpdaterConfiguration.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <Poco/Exception.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

using download_test::makeZip;
using download_test::status;
using download_test::UpdateServer;
using download_test::zipResponse;
using holvex::updater_shared::UpdatableComponent;
using holvex::updater_shared::UpdatableFile;
using mover_test::digest;
using orv::updater_components::ComponentUpdater;
using orv::updater_components::ComponentUpdateResult;
using orv::updater_components::UpdateFileDownloader;
using orv::updater_components::UpdaterConfiguration;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ComponentUpdaterTest : public updater_test::UpdaterTest {
protected:
    ComponentUpdaterTest()
    {
        component->id = holvex::updater_shared::launcherComponentId;
        component->installPath = path("install");
        component->currentVersion = "1.0.0.0";
        component->remoteVersion = "2.0.0.0";
        component->mountPointChannel = "master";
        component->updateChannel = "master";
        component->baseUri = updates.url("/files");
        fs::create_directories(path("install"));
    }

    /// A file of the component whose manifest names `remote`; installed as `installed` when given;
    /// the server answers its zip with the script, or with the zip of `remote` when none is given.
    std::shared_ptr<UpdatableFile> addFile(const std::string& name, const std::string& remote,
                                           const std::optional<std::string>& installed,
                                           std::vector<ScriptedResponse> script = {})
    {
        auto file = download_test::manifestRecord(name, remote);
        component->files.push_back(file);
        if (installed) {
            updater_test::write(fs::path(path("install")) / name, *installed);
        }
        if (script.empty()) {
            script.push_back(zipResponse(makeZip({{fs::path(name).filename().string(), remote}})));
        }
        updates.serve("/files/" + file->resource, std::move(script));
        return file;
    }

    ScriptedResponse zipOf(const std::string& name, const std::string& content) const
    {
        return zipResponse(makeZip({{fs::path(name).filename().string(), content}}));
    }

    fs::path downloaded(const std::string& name) const { return fs::path(path("download")) / component->id / name; }

    std::size_t gets(const std::string& name) const { return updates.count("GET", "/files/" + name + ".zip"); }

    UpdateServer updates;
    std::shared_ptr<UpdatableComponent> component = std::make_shared<UpdatableComponent>();
    holvex::commandline::CmdlineOptions options{std::vector<std::string>{"/updateClient", "/updateStrategy=Normal"}};
    UpdaterConfiguration configuration{path("download"), path("prefetch"), options};
    UpdateFileDownloader downloader{*updates.client};
};

TEST_F(ComponentUpdaterTest, FetchesOnlyWhatIsMissingAndCountsTheBytesOfEveryPresentFile)
{
    const auto current = addFile("current.dll", "current", std::string("current"));
    const auto earlier = addFile("data/earlier.pak", "earlier v2", std::string("earlier v1"));
    const auto missing = addFile("data/missing.pak", "missing v2 content", std::nullopt);
    updater_test::write(downloaded("data/earlier.pak"), "earlier v2");
    int argc = 1;
    char name[] = "updater_app_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    ComponentUpdater updater(component, configuration, downloader, *updates.client);
    std::vector<std::uint64_t> progress;
    QObject::connect(&updater, &ComponentUpdater::bytesUpdated, [&](std::uint64_t bytes) { progress.push_back(bytes); });
    const auto sentinel = std::make_shared<UpdatableFile>();
    ComponentUpdater::Files files{sentinel};

    EXPECT_EQ(updater.downloadComponent(component->baseUri, files), ComponentUpdateResult::Success);
    QCoreApplication::sendPostedEvents();

    EXPECT_EQ(files, (ComponentUpdater::Files{sentinel, earlier, missing}));
    EXPECT_EQ(updater_test::content(downloaded("data/missing.pak")), "missing v2 content");
    EXPECT_EQ(updates.server.requestCount(), 2u);
    EXPECT_EQ(updates.count("HEAD", "/files"), 1u);
    EXPECT_EQ(gets("data/missing.pak"), 1u);
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{17, 17, 35}));
    EXPECT_EQ(updater.bytesUpdatedSoFar(), 35u);
    EXPECT_TRUE(capture.contains("Download files complete for component 'desktop-orv-launcher'. Total files downloaded: 1."));
}

TEST_F(ComponentUpdaterTest, AComponentThatIsCurrentMakesNoRequestAtAll)
{
    addFile("a.dll", "a", std::string("a"));
    addFile("b.dll", "b", std::string("b"));
    ComponentUpdater updater(component, configuration, downloader, *updates.client);
    ComponentUpdater::Files files;

    EXPECT_EQ(updater.downloadComponent(component->baseUri, files), ComponentUpdateResult::Success);

    EXPECT_TRUE(files.empty());
    EXPECT_EQ(updates.server.requestCount(), 0u);
    EXPECT_FALSE(capture.contains("verified"));
}

TEST_F(ComponentUpdaterTest, ADownloadFolderThatCannotBeMadeFailsThePreparationAndIsReported)
{
    report_test::ReportCollector collector;
    addFile("a.dll", "a v2", std::nullopt);
    updater_test::write(path("download"), "a file where the folder belongs");
    ComponentUpdater updater(component, configuration, downloader, *updates.client);
    ComponentUpdater::Files files;

    EXPECT_EQ(updater.downloadComponent(component->baseUri, files), ComponentUpdateResult::PreparationFailed);

    EXPECT_EQ(updates.server.requestCount(), 0u);
    const std::string folder = path("download") + "/desktop-orv-launcher";
    EXPECT_TRUE(capture.contains("Exception during creating download directory '" + folder + "': ")) << capture.dump();
    const auto reports = collector.reports(1);
    ASSERT_EQ(reports.size(), 1u);
    const auto data = reports[0]->getObject("data");
    EXPECT_EQ(data->getValue<std::string>("problem_sub_type"), "failed_creating_directories_for_path");
    EXPECT_EQ(data->getValue<std::string>("destination_path"), folder);
}

struct AttemptCase {
    const char* name;
    std::vector<int> statuses;
    /// The downloaded copy that an earlier run left behind does not match.
    bool staleCopy;
    ComponentUpdateResult result;
    std::size_t gets;
};

class DownloadAttempts : public ComponentUpdaterTest, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(DownloadAttempts, AFileIsTriedAtMostThreeTimesAndAStaleCopyCountsAsOne)
{
    const AttemptCase& attempt = GetParam();
    std::vector<ScriptedResponse> script;
    for (const int code : attempt.statuses) {
        script.push_back(code == 200 ? zipOf("a.dll", "a v2") : status(code));
    }
    addFile("a.dll", "a v2", std::string("a v1"), script);
    if (attempt.staleCopy) {
        updater_test::write(downloaded("a.dll"), "half a download");
    }
    ComponentUpdater updater(component, configuration, downloader, *updates.client);
    ComponentUpdater::Files files;

    EXPECT_EQ(updater.downloadComponent(component->baseUri, files), attempt.result);

    EXPECT_EQ(gets("a.dll"), attempt.gets);
    if (attempt.result == ComponentUpdateResult::Success) {
        EXPECT_EQ(updater_test::content(downloaded("a.dll")), "a v2");
        EXPECT_EQ(files.size(), 1u);
    } else {
        EXPECT_FALSE(fs::exists(downloaded("a.dll")));
        EXPECT_TRUE(capture.contains("Download failure count exceeded for file 'a.dll'"));
        EXPECT_TRUE(capture.contains("Updater failed downloading files for component 'desktop-orv-launcher'."));
    }
}

INSTANTIATE_TEST_SUITE_P(
    ComponentUpdater, DownloadAttempts,
    ::testing::Values(AttemptCase{"SucceedsOnTheThirdAttempt", {500, 500, 200}, false, ComponentUpdateResult::Success, 3},
                      AttemptCase{"FailsAfterExactlyThree", {500}, false, ComponentUpdateResult::DownloadFailed, 3},
                      AttemptCase{"StaleCopySucceedsOnTheSecond", {503, 200}, true, ComponentUpdateResult::Success, 2},
                      AttemptCase{"StaleCopyFailsAfterTwo", {404}, true, ComponentUpdateResult::DownloadFailed, 2}),
    [](const ::testing::TestParamInfo<AttemptCase>& info) { return std::string(info.param.name); });

TEST_F(ComponentUpdaterTest, ADownloadThatFailsAtOnceOnTheCallingThreadIsRetriedWithoutADeadlock)
{
    const auto file = addFile("a.dll", "a v2", std::nullopt);
    file->resource = "not\xff utf-8.zip";
    ComponentUpdater updater(component, configuration, downloader, *updates.client);
    ComponentUpdater::Files files;

    auto result = std::async(std::launch::async, [&] { return updater.downloadComponent(component->baseUri, files); });

    ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the engine waits for itself";
    EXPECT_EQ(result.get(), ComponentUpdateResult::DownloadFailed) << capture.dump();
    EXPECT_EQ(file->downloadFailureCount, 3);
    EXPECT_EQ(updates.server.requestCount(), 1u);
    EXPECT_TRUE(capture.contains("Rescheduling download for file 'a.dll' after 2 failures"));
}

TEST_F(ComponentUpdaterTest, AFileThatFailsForGoodAbortsTheOthersAndWaitsForThem)
{
    addFile("a.dll", "a v2", std::nullopt, {status(500)});
    addFile("slow.dll", "slow v2", std::nullopt, {{200, "", {}, makeZip({{"slow.dll", "slow v2"}}), 5s}});
    ComponentUpdater updater(component, configuration, downloader, *updates.client);
    ComponentUpdater::Files files;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(updater.downloadComponent(component->baseUri, files), ComponentUpdateResult::DownloadFailed);

    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(gets("a.dll"), 3u);
    EXPECT_TRUE(capture.contains("Download has failed. Waiting for remaining requests to finish.")) << capture.dump();
    EXPECT_TRUE(capture.contains("Download aborted callback for file 'slow.dll'")) << capture.dump();
    EXPECT_FALSE(fs::exists(downloaded("slow.dll")));
    EXPECT_TRUE(files.empty());
}

/// Takes every request and holds it; after taking the one for `throwing` it throws a Poco runtime
/// exception, as a failure after the hand-off would. abortAll only counts: the test answers the held
/// requests with their abort callbacks. Its outcome deadline is a minute after its making.
class ThrowingDownloader : public holvex::updater_shared::IFileDownloadClient {
public:
    explicit ThrowingDownloader(std::string throwing) : throwing_(std::move(throwing)) {}

    void downloadFile(const std::string&, const std::string&, std::shared_ptr<UpdatableFile> file, int, FileCallback,
                      FileCallback, FileCallback onAborted) override
    {
        const bool throws = file->path == throwing_;
        {
            const std::lock_guard lock(mutex_);
            held_.emplace_back(std::move(file), std::move(onAborted));
        }
        if (throws) {
            throw Poco::RuntimeException("request refused");
        }
    }
    void abortAll() override { ++aborts; }
    std::chrono::steady_clock::time_point outcomeDeadline() const override { return deadline_; }

    void answerHeldWithAborts()
    {
        std::vector<std::pair<std::shared_ptr<UpdatableFile>, FileCallback>> held;
        {
            const std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& [file, onAborted] : held) {
            onAborted(file);
        }
    }

    std::atomic<int> aborts{0};

private:
    const std::string throwing_;
    const std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + 1min;
    std::mutex mutex_;
    std::vector<std::pair<std::shared_ptr<UpdatableFile>, FileCallback>> held_;
};

TEST_F(ComponentUpdaterTest, AnExceptionWhileRequestingAbortsWhatWasSentAndWaitsForItBeforeFailing)
{
    addFile("a.dll", "a v2", std::nullopt);
    addFile("b.dll", "b v2", std::nullopt);
    ThrowingDownloader throwing("b.dll");
    ComponentUpdater updater(component, configuration, throwing, *updates.client);
    ComponentUpdater::Files files;

    auto result = std::async(std::launch::async, [&] { return updater.downloadComponent(component->baseUri, files); });

    ASSERT_TRUE(testing_support::waitUntil([&] { return throwing.aborts > 0; })) << "no abort after the exception";
    EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout) << "returned with requests still in progress";
    throwing.answerHeldWithAborts();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << capture.dump();
    EXPECT_EQ(result.get(), ComponentUpdateResult::DownloadFailed);
    EXPECT_EQ(throwing.aborts, 1);
    EXPECT_TRUE(capture.contains("Runtime Exception during downloading files: Runtime exception (request refused)"))
        << capture.dump();
    EXPECT_TRUE(capture.contains("Download aborted callback for file 'a.dll'")) << capture.dump();
    EXPECT_TRUE(capture.contains("Download aborted callback for file 'b.dll'")) << capture.dump();
    // The exception's ending is not the failed file's: neither of its lines.
    EXPECT_FALSE(capture.contains("Download has failed.")) << capture.dump();
    EXPECT_FALSE(capture.contains("Finished waiting for downloads")) << capture.dump();
}

TEST_F(ComponentUpdaterTest, ABaseUriRedirectIsFollowedForEveryFileAndAnUnreachableOneFetchesNothing)
{
    const auto file = addFile("a.dll", "a v2", std::nullopt);
    updates.serve("/old", {{301, "", {{"Location", updates.url("/files")}}, "", {}}});
    ComponentUpdater updater(component, configuration, downloader, *updates.client);
    ComponentUpdater::Files files;

    EXPECT_EQ(updater.downloadComponent(updates.url("/old"), files), ComponentUpdateResult::Success);
    EXPECT_EQ(updates.count("HEAD", "/old"), 1u);
    EXPECT_EQ(gets("a.dll"), 1u);

    fs::remove(downloaded("a.dll"));
    const testing_support::RefusingPort closed;
    ComponentUpdater again(component, configuration, downloader, *updates.client);
    EXPECT_EQ(again.downloadComponent(fmt::format("https://127.0.0.1:{}/files", closed.port()), files),
              ComponentUpdateResult::DownloadFailed);
    EXPECT_EQ(gets("a.dll"), 1u);
}

TEST_F(ComponentUpdaterTest, AFileThatArrivesWithTheWrongContentFailsVerificationAndIsReported)
{
    report_test::ReportCollector collector;
    // Within the signed size, which refuses anything larger before verification.
    addFile("a.dll", "a v2", std::string("a v1"), {zipOf("a.dll", "evil")});
    ComponentUpdater updater(component, configuration, downloader, *updates.client);
    ComponentUpdater::Files files;

    EXPECT_EQ(updater.downloadComponent(component->baseUri, files), ComponentUpdateResult::VerificationFailed);

    EXPECT_TRUE(files.empty());
    EXPECT_FALSE(fs::exists(downloaded("a.dll")));
    EXPECT_TRUE(capture.contains("File a.dll failed verification after download and unzipping, aborting"));
    const auto reports = collector.reports(1);
    ASSERT_EQ(reports.size(), 1u);
    const auto data = reports[0]->getObject("data");
    EXPECT_EQ(data->getValue<std::string>("problem_sub_type"), "self_update_failed_hash_mismatch");
    EXPECT_EQ(data->getValue<std::string>("destination_path"), "a.dll");
    EXPECT_EQ(data->getValue<std::string>("process_arguments"), "/updateClient /updateStrategy='Normal'");
}

struct ForgedNameCase {
    const char* name;
    /// The server's answers for the file; none: its zip.
    std::vector<ScriptedResponse> script;
    ComponentUpdateResult result;
};

class ForgedFileNames : public ComponentUpdaterTest, public ::testing::WithParamInterface<ForgedNameCase> {};

// A path in the signed manifest is the server's text: a line break in it stays in its own log line.
TEST_P(ForgedFileNames, ALineBreakInAManifestPathForgesNoLogLine)
{
    const ForgedNameCase& forged = GetParam();
    const std::string name = "a.dll\n[Error] forged\r";
    addFile(name, "a v2", std::nullopt, forged.script);
    ComponentUpdater updater(component, configuration, downloader, *updates.client);
    ComponentUpdater::Files files;

    EXPECT_EQ(updater.downloadComponent(component->baseUri, files), forged.result) << capture.dump();

    EXPECT_TRUE(capture.contains("Scheduling download for file 'a.dll\\n[Error] forged\\r'")) << capture.dump();
    for (const testing_support::CapturedLine& line : capture.lines()) {
        EXPECT_EQ(line.text.find_first_of("\r\n"), std::string::npos) << line.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ComponentUpdater, ForgedFileNames,
    ::testing::Values(ForgedNameCase{"Verified", {}, ComponentUpdateResult::Success},
                      ForgedNameCase{"FailedForGood", {status(500)}, ComponentUpdateResult::DownloadFailed},
                      ForgedNameCase{"WrongContent",
                                     {zipResponse(makeZip({{"a.dll\n[Error] forged\r", "evil"}}))},
                                     ComponentUpdateResult::VerificationFailed}),
    [](const ::testing::TestParamInfo<ForgedNameCase>& info) { return std::string(info.param.name); });

class PrefetchTest : public ComponentUpdaterTest {
protected:
    PrefetchTest()
    {
        component->id = holvex::updater_shared::updaterComponentId;
        seedPrefetchFolder();
    }

    /// The copy an earlier prefetch published, and the half-built one of a killed prefetch.
    void seedPrefetchFolder()
    {
        fs::remove_all(path("prefetch"));
        updater_test::write(fs::path(path("prefetch")) / "desktop-orv-updater" / "ORVupdater.exe", "published earlier");
        updater_test::write(fs::path(path("prefetch")) / "desktop-orv-updater.staging" / "ORVupdater.exe", "half");
    }

    std::map<std::string, std::string> prefetched() const { return mover_test::tree(path("prefetch")); }

    const std::map<std::string, std::string> publishedEarlier{{"desktop-orv-updater/ORVupdater.exe", "published earlier"}};
};

TEST_F(PrefetchTest, BuildsTheUpdatedComponentFromDownloadedAndInstalledFiles)
{
    addFile("ORVupdater.exe", "updater v2", std::string("updater v1"));
    addFile("lib/shared.dll", "shared", std::string("shared"));
    ComponentUpdater updater(component, configuration, downloader, *updates.client);

    EXPECT_EQ(updater.prefetch(component->baseUri), ComponentUpdateResult::Success);

    EXPECT_EQ(prefetched(), (std::map<std::string, std::string>{{"desktop-orv-updater/ORVupdater.exe", "updater v2"},
                                                                {"desktop-orv-updater/lib/shared.dll", "shared"}}));
    EXPECT_TRUE(capture.contains("Prefetch complete, total 1 files updated"));
}

TEST_F(PrefetchTest, ACurrentComponentIsCopiedFromTheInstallAndNothingIsUpdated)
{
    addFile("ORVupdater.exe", "updater v1", std::string("updater v1"));
    ComponentUpdater updater(component, configuration, downloader, *updates.client);

    EXPECT_EQ(updater.prefetch(component->baseUri), ComponentUpdateResult::NothingUpdated);

    EXPECT_EQ(prefetched(), (std::map<std::string, std::string>{{"desktop-orv-updater/ORVupdater.exe", "updater v1"}}));
    EXPECT_EQ(updates.server.requestCount(), 0u);
}

TEST_F(PrefetchTest, AFailedPrefetchLeavesThePublishedCopyAsItWas)
{
    struct Case {
        const char* name;
        std::vector<ScriptedResponse> script;
        ComponentUpdateResult result;
        /// The signed SHA-256 value differs from what the MD5 digest accepts.
        bool wrongSha256;
    };
    const Case cases[] = {
        {"MD5 mismatch", {zipOf("ORVupdater.exe", "tampered")}, ComponentUpdateResult::VerificationFailed, false},
        {"server error", {status(500)}, ComponentUpdateResult::DownloadFailed, false},
        {"SHA-256 mismatch", {}, ComponentUpdateResult::VerificationFailed, true},
    };
    for (const Case& failing : cases) {
        SCOPED_TRACE(failing.name);
        component->files.clear();
        seedPrefetchFolder();
        capture.clear();
        addFile("a.dll", "a", std::string("a"));
        const auto program = addFile("ORVupdater.exe", "updater v2", std::string("updater v1"), failing.script);
        if (failing.wrongSha256) {
            program->sha256 = digest("another build", QCryptographicHash::Sha256);
        }
        ComponentUpdater updater(component, configuration, downloader, *updates.client);

        EXPECT_EQ(updater.prefetch(component->baseUri), failing.result);

        EXPECT_EQ(prefetched(), publishedEarlier);
        EXPECT_TRUE(capture.contains("Removed the incomplete prefetch folder at " +
                                     path("prefetch/desktop-orv-updater.staging")));
    }
    EXPECT_TRUE(capture.contains("File '" + path("prefetch/desktop-orv-updater.staging/ORVupdater.exe") +
                                 "' of the prefetched copy does not match its SHA-256 value."));
}

TEST_F(PrefetchTest, TrampolineCopiesTheInstalledComponentUnchanged)
{
    addFile("ORVupdater.exe", "updater v2", std::string("updater v1"));
    addFile("lib/shared.dll", "shared", std::string("shared v1"));
    ComponentUpdater updater(component, configuration, downloader, *updates.client);

    EXPECT_EQ(updater.trampoline(), ComponentUpdateResult::Success);

    EXPECT_EQ(prefetched(), (std::map<std::string, std::string>{{"desktop-orv-updater/ORVupdater.exe", "updater v1"},
                                                                {"desktop-orv-updater/lib/shared.dll", "shared v1"}}));
    EXPECT_EQ(updates.server.requestCount(), 0u);
}

TEST_F(PrefetchTest, ATrampolineThatCannotCopyOrLinkLeavesThePublishedCopy)
{
    addFile("ORVupdater.exe", "updater v1", std::string("updater v1"));
    addFile("missing.dll", "missing", std::nullopt);
    ComponentUpdater missingFile(component, configuration, downloader, *updates.client);
    EXPECT_EQ(missingFile.trampoline(), ComponentUpdateResult::PreparationFailed);
    EXPECT_EQ(prefetched(), publishedEarlier);
    EXPECT_TRUE(capture.contains("Updater failed trampolining files for component 'desktop-orv-updater'."));

    component->files.pop_back();
    component->symlinks.push_back(std::make_shared<holvex::updater_shared::UpdatableSymlink>(
        holvex::updater_shared::UpdatableSymlink{"current", "ORVupdater.exe"}));
    ComponentUpdater withLink(component, configuration, downloader, *updates.client);
    try {
        withLink.trampoline();
        ADD_FAILURE() << "a link was created";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Not implemented, holvex::file_system::CreateSymlink");
    }
    EXPECT_EQ(prefetched(), publishedEarlier);
    EXPECT_THROW(withLink.prefetch(component->baseUri), std::logic_error);
    EXPECT_EQ(prefetched(), publishedEarlier);
    EXPECT_EQ(mover_test::tree(path("install")),
              (std::map<std::string, std::string>{{"ORVupdater.exe", "updater v1"}}));
}

struct NeedCase {
    const char* name;
    std::string local;
    std::string remote;
    std::string mountPointChannel;
    bool testEnvironment;
    bool needed;
    std::string line;
};

class UpdateNeeded : public updater_test::UpdaterTest, public ::testing::WithParamInterface<NeedCase> {};

TEST_P(UpdateNeeded, FollowsVersionsChannelsAndTheEnvironment)
{
    const NeedCase& need = GetParam();
    UpdatableComponent component;
    component.id = "desktop-orv-launcher";
    component.currentVersion = need.local;
    component.remoteVersion = need.remote;
    component.mountPointChannel = need.mountPointChannel;
    component.updateChannel = "master";

    EXPECT_EQ(orv::updater_components::updateNeeded(component, need.testEnvironment), need.needed);
    EXPECT_EQ(lines(Poco::Message::PRIO_INFORMATION), std::vector<std::string>{need.line});
}

INSTANTIATE_TEST_SUITE_P(
    ComponentUpdater, UpdateNeeded,
    ::testing::Values(
        NeedCase{"NewerRemote", "1.0.0.0", "1.0.0.1", "master", false, true,
                 "Update for component 'desktop-orv-launcher' is needed (new version available)"},
        NeedCase{"SameVersion", "2.0.0.0", "2.0", "master", false, false,
                 "Update for component 'desktop-orv-launcher' is not needed "},
        NeedCase{"SameVersionOtherChannel", "2.0.0.0", "2.0.0.0", "beta", false, false,
                 "Update for component 'desktop-orv-launcher' is not needed "},
        NeedCase{"LowerRemoteOtherChannel", "3.0.0.0", "2.0.0.0", "beta", false, true,
                 "Update for component 'desktop-orv-launcher' is needed "},
        NeedCase{"LowerRemoteSameChannel", "3.0.0.0", "2.0.0.0", "master", false, false,
                 "Update for component 'desktop-orv-launcher' is not needed "},
        NeedCase{"TestEnvironment", "2.0.0.0", "2.0.0.0", "master", true, true,
                 "Update for component 'desktop-orv-launcher' is needed (user on test environment)"}),
    [](const ::testing::TestParamInfo<NeedCase>& info) { return std::string(info.param.name); });

TEST_F(ComponentUpdaterTest, AForcedUpdateOrAVersionThatDoesNotParseIsNeeded)
{
    ComponentUpdater updater(component, configuration, downloader, *updates.client);
    component->currentVersion = "2.0.0.0";
    component->remoteVersion = "2.0.0.0";
    EXPECT_FALSE(updater.isUpdateNeeded());

    component->remoteVersion = "not a version";
    EXPECT_TRUE(updater.isUpdateNeeded());
    EXPECT_TRUE(capture.contains("Error while comparing versions for component: "));
    EXPECT_TRUE(capture.contains(
        "Failed to compare versions (local: 2.0.0.0, remote: not a version). Assuming that update is needed."));

    capture.clear();
    component->forceUpdate = true;
    EXPECT_TRUE(updater.isUpdateNeeded());
    EXPECT_EQ(lines(Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"Forcing update for component 'desktop-orv-launcher'."});
}

} // namespace
