// The bounds of a component's downloads, through the component updater as the updater runs it: the
// files of a slow link finish however long each one takes, while a link that trickles below the
// floor or stalls is cut, and a download whose callback is lost ends the run in time; redirects to
// plain http fail the base-URI check and the files, an archive that inflates past the file's signed
// size is refused before more is written, and downloaded files get the permissions the install
// needs.

#include "updater/app/ComponentUpdater.h"

#include "updater/fetch/StreamingUnpacker.h"
#include "updater/fetch/UpdateFileDownloader.h"
#include "testing/updater/DownloadTestSupport.h"
#include "updater/shared/UpdaterConfiguration.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <Poco/Net/ServerSocket.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using download_test::makeZip;
using download_test::zipResponse;
using holvex::updater_shared::UpdatableComponent;
using holvex::updater_shared::UpdatableFile;
using orv::updater_components::ComponentUpdater;
using orv::updater_components::ComponentUpdateResult;
using orv::updater_components::DownloadPace;
using orv::updater_components::UpdateFileDownloader;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DownloadLimitsTest : public updater_test::UpdaterTest {
protected:
    DownloadLimitsTest()
    {
        component->id = holvex::updater_shared::launcherComponentId;
        component->installPath = path("install");
        component->currentVersion = "1.0.0.0";
        component->remoteVersion = "2.0.0.0";
        component->baseUri = updates.url("/files");
        fs::create_directories(path("install"));
    }

    /// A file of the component as its manifest names it; the server answers with the script, or
    /// with the file's archive when none is given.
    std::shared_ptr<UpdatableFile> addFile(const std::string& name, const std::string& content,
                                           std::vector<ScriptedResponse> script = {})
    {
        auto file = download_test::manifestRecord(name, content);
        component->files.push_back(file);
        if (script.empty()) {
            script.push_back(zipResponse(makeZip({{fs::path(name).filename().string(), content}})));
        }
        updates.serve("/files/" + file->resource, std::move(script));
        return file;
    }

    /// The component's download as the updater makes it, through the sender given (the client by
    /// default), the downloads keeping the pace under the client's bandwidth limit.
    ComponentUpdateResult download(const DownloadPace& pace = {}, holvex::http::RequestSender* sender = nullptr)
    {
        holvex::http::RequestSender& requestSender = sender ? *sender : *updates.client;
        UpdateFileDownloader downloader(requestSender, pace, [this] {
            return updates.client->sessionPool().bandwidthLimiter().bytesPerSecond();
        });
        ComponentUpdater updater(component, configuration, downloader, requestSender);
        ComponentUpdater::Files files;
        return updater.downloadComponent(component->baseUri, files);
    }

    /// Files of incompressible content, stored as they are: their archives take their size on the
    /// wire.
    void addIncompressibleFiles(int count, std::size_t size)
    {
        std::uint32_t seed = 12345;
        for (int index = 0; index < count; ++index) {
            std::string content(size, '\0');
            for (char& byte : content) {
                seed = seed * 1103515245u + 12345u;
                byte = static_cast<char>(seed >> 16);
            }
            const std::string name = "data/part" + std::to_string(index) + ".bin";
            addFile(name, content, {zipResponse(makeZip({{fs::path(name).filename().string(), content, false}}))});
        }
    }

    fs::path downloaded(const std::string& name) const { return fs::path(path("download")) / component->id / name; }

    /// The component downloads over the shaped link, taking at least 3 s, each file asked for once
    /// and never cut.
    void expectEveryFileOnceOverAShapedLink(const DownloadPace& pace)
    {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(download(pace), ComponentUpdateResult::Success) << capture.dump();
        const auto elapsed = std::chrono::steady_clock::now() - start;

        EXPECT_GE(elapsed, 3s) << "the link was shaped";
        for (const auto& file : component->files) {
            EXPECT_EQ(updates.count("GET", "/files/" + file->resource), 1u)
                << file->path << ": never cut, never retried";
            EXPECT_TRUE(fs::exists(downloaded(file->path))) << file->path;
        }
        EXPECT_FALSE(capture.contains("are cut.")) << capture.dump();
    }

    /// Every file left in the download folder.
    std::vector<std::string> leftInDownloads() const
    {
        std::vector<std::string> found;
        if (fs::exists(path("download"))) {
            for (const auto& entry : fs::recursive_directory_iterator(path("download"))) {
                if (!entry.is_directory()) {
                    found.push_back(entry.path().lexically_relative(path("download")).generic_string());
                }
            }
        }
        return found;
    }

    download_test::UpdateServer updates;
    std::shared_ptr<UpdatableComponent> component = std::make_shared<UpdatableComponent>();
    holvex::commandline::CmdlineOptions options{std::vector<std::string>{"/updateClient", "/updateStrategy=Normal"}};
    orv::updater_components::UpdaterConfiguration configuration{path("download"), path("prefetch"), options};
};

TEST_F(DownloadLimitsTest, FilesThatShareASlowLinkFinishHoweverLongEachTakes)
{
    // The standard pace and a link of 32 KiB/s with time running 200 times faster: 6.4 MiB/s shared
    // by the four downloads at once, 1.6 MiB/s for each, a floor of 200 KiB/s over windows of 1.5 s
    // (the stall limit stays above any pause a loaded test machine makes). Each file takes 2.5 s at
    // its share, longer than a deadline of its own at a floor rate per file would allow (16 KiB/s
    // and at least 5 minutes, scaled alike: 1.5 s).
    updates.server.shapeLink(200 * 32 * 1024);
    addIncompressibleFiles(6, 4u << 20);
    const DownloadPace pace{2s, 200 * 1024, 1500ms};

    expectEveryFileOnceOverAShapedLink(pace);
}

TEST_F(DownloadLimitsTest, ALinkBelowTheFloorIsCutWithItsRetriesUnlessABandwidthLimitHoldsItThere)
{
    const std::string content(600, 'c');
    ScriptedResponse trickling = zipResponse(makeZip({{"slow.dll", content, false}}));
    trickling.trickle = 2ms; // 500 bytes per second, each byte well within the read time-out
    addFile("slow.dll", content, {trickling});
    const DownloadPace pace{5s, 1000, 1s};

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(download(pace), ComponentUpdateResult::DownloadFailed);
    auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(updates.count("GET", "/files/slow.dll.zip"), 3u);
    EXPECT_GE(elapsed, 3 * 1s);
    EXPECT_LT(elapsed, 15s);
    const std::string url = fmt::format("https://127.0.0.1:{}/files/slow.dll.zip", updates.server.port());
    EXPECT_EQ(capture.count("less than 1000 bytes per second; the 1 outstanding are cut."), 3u) << capture.dump();
    EXPECT_EQ(capture.count("The download of '" + url + "' is cut: the link did not keep its pace."), 3u);
    EXPECT_TRUE(capture.contains("Download failure count exceeded for file 'slow.dll'"));
    EXPECT_EQ(leftInDownloads(), std::vector<std::string>{});

    // A bandwidth limit below the floor: the floor is half of the limit, so a link that keeps the
    // limit's pace is never cut (this one runs at two and a half times it, with room for a loaded
    // machine's pauses).
    updates.server.clearRequests();
    capture.clear();
    component->files.front()->downloadFailureCount = 0;
    updates.client->sessionPool().setBandwidthLimit(200);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(download(pace), ComponentUpdateResult::Success) << capture.dump();
    elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(updates.count("GET", "/files/slow.dll.zip"), 1u) << capture.dump();
    EXPECT_GE(elapsed, 1s) << "the whole archive trickled";
    EXPECT_FALSE(capture.contains("are cut."));
}

TEST_F(DownloadLimitsTest, ALinkThatSendsNothingIsCutAtTheStallLimit)
{
    struct Case {
        const char* name;
        ScriptedResponse silent;
    };
    ScriptedResponse withheldHead = zipResponse(makeZip({{"a.dll", "a v2"}}));
    withheldHead.delay = 60s;
    ScriptedResponse withheldBody = zipResponse(makeZip({{"a.dll", "a v2"}}));
    withheldBody.trickle = 60s;
    // Well within the read time-out of each wait: only the stall limit can cut these.
    const DownloadPace pace{300ms, 1, 1h};
    for (const Case& test : {Case{"head", withheldHead}, Case{"body", withheldBody}}) {
        SCOPED_TRACE(test.name);
        component->files.clear();
        updates.server.clearRequests();
        capture.clear();
        addFile("a.dll", "a v2", {test.silent});

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(download(pace), ComponentUpdateResult::DownloadFailed);
        const auto elapsed = std::chrono::steady_clock::now() - start;

        EXPECT_EQ(updates.count("GET", "/files/a.dll.zip"), 3u);
        EXPECT_GE(elapsed, 3 * 300ms);
        EXPECT_LT(elapsed, 15s);
        EXPECT_EQ(capture.count("The downloads received nothing for "), 3u) << capture.dump();
        EXPECT_EQ(leftInDownloads(), std::vector<std::string>{});
    }
}

TEST_F(DownloadLimitsTest, ALinkBetweenHalfTheBandwidthLimitAndTheLimitIsNeverCut)
{
    // A bandwidth limit below the pace's floor: the link, shaped to four fifths of the limit, keeps
    // the floor of half the limit and never reaches the limit itself (the shaping books every
    // slice), over windows of 3 s for 6 s. A window that long leaves room for a loaded machine's
    // pauses: a second of one still keeps the floor (at 1.5 s, a CI run's pause of 0.6 s did not).
    const std::uint64_t limit = 1u << 20;
    updates.client->sessionPool().setBandwidthLimit(limit);
    updates.server.shapeLink(limit * 4 / 5);
    addIncompressibleFiles(3, 1600u * 1024);
    const DownloadPace pace{5s, 4 * limit, 3s};

    expectEveryFileOnceOverAShapedLink(pace);
}

TEST_F(DownloadLimitsTest, ALinkThatPausesLosesNoDownloadUnlessThePauseOutlastsTheStallLimit)
{
    // The whole link drops in the middle of the archives' bodies: the downloads wait through a
    // pause short of the stall limit and go on where they stopped; a pause beyond it is a stall,
    // and each attempt meets it.
    struct Case {
        const char* name;
        std::chrono::milliseconds pause;
        DownloadPace pace;
        ComponentUpdateResult result;
        std::size_t requests;
        std::size_t stalls;
    };
    const Case cases[] = {
        {"within", 1500ms, DownloadPace{3s, 1, 1h}, ComponentUpdateResult::Success, 1, 0},
        {"beyond", 60s, DownloadPace{1s, 1, 1h}, ComponentUpdateResult::DownloadFailed, 3, 3},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        download_test::UpdateServer paused;
        component->baseUri = paused.url("/files");
        component->files.clear();
        fs::remove_all(path("download"));
        capture.clear();
        const std::string content(256 * 1024, 'p');
        auto file = download_test::manifestRecord("data/paused.bin", content);
        component->files.push_back(file);
        paused.serve("/files/" + file->resource, {zipResponse(makeZip({{"paused.bin", content, false}}))});
        paused.server.pauseLink(100 * 1024, test.pause);

        UpdateFileDownloader downloader(*paused.client, test.pace);
        ComponentUpdater updater(component, configuration, downloader, *paused.client);
        ComponentUpdater::Files files;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(updater.downloadComponent(component->baseUri, files), test.result) << capture.dump();
        const auto elapsed = std::chrono::steady_clock::now() - start;

        EXPECT_EQ(paused.count("GET", "/files/data/paused.bin.zip"), test.requests) << capture.dump();
        EXPECT_EQ(capture.count("The downloads received nothing for "), test.stalls) << capture.dump();
        if (test.result == ComponentUpdateResult::Success) {
            EXPECT_GE(elapsed, test.pause);
            EXPECT_EQ(updater_test::content(downloaded("data/paused.bin")), content);
        } else {
            EXPECT_LT(elapsed, 15s);
            EXPECT_EQ(leftInDownloads(), std::vector<std::string>{});
        }
    }
}

TEST_F(DownloadLimitsTest, AConnectionThatStallsAloneWhileTheLinkCarriesOnEndsAtTheWaitLimit)
{
    // One answer's body is withheld while another trickles on for longer than the wait limit (the
    // stall limit of 1 s and 2 s more): the link never stalls, so the watch cuts nothing, and the
    // withheld download ends at the wait limit and is asked again.
    const std::string busyContent(500, 'b');
    ScriptedResponse trickling = zipResponse(makeZip({{"busy.bin", busyContent, false}}));
    trickling.trickle = 10ms;
    addFile("data/busy.bin", busyContent, {trickling});
    ScriptedResponse withheld = zipResponse(makeZip({{"stalled.bin", "stalled v2"}}));
    withheld.trickle = 60s;
    addFile("data/stalled.bin", "stalled v2", {withheld, zipResponse(makeZip({{"stalled.bin", "stalled v2"}}))});
    const DownloadPace pace{1s, 1, 1h};
    ASSERT_EQ(pace.waitLimit(), 3s);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(download(pace), ComponentUpdateResult::Success) << capture.dump();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_GE(elapsed, 5s) << "the busy archive trickled";
    EXPECT_EQ(updates.count("GET", "/files/data/busy.bin.zip"), 1u) << capture.dump();
    EXPECT_EQ(updates.count("GET", "/files/data/stalled.bin.zip"), 2u) << capture.dump();
    EXPECT_TRUE(capture.contains("Rescheduling download for file 'data/stalled.bin' after 1 failures"));
    EXPECT_FALSE(capture.contains("are cut.")) << capture.dump();
    EXPECT_EQ(updater_test::content(downloaded("data/stalled.bin")), "stalled v2");
}

/// Sends everything on to the client but the file downloads, which it keeps as a request taken by
/// a worker thread that then died would leave them: never performed, no abort handler of theirs
/// left, their listeners never called.
class LosingSender : public holvex::http::RequestSender {
public:
    explicit LosingSender(holvex::http::RequestSender& client) : client_(client) {}

    void sendRequest(const holvex::http::HttpRequest& request,
                     std::shared_ptr<holvex::http::ResponseListener> listener) override
    {
        if (request.method != holvex::http::HttpMethod::Get) {
            client_.sendRequest(request, std::move(listener));
            return;
        }
        request.processingState->setAbortHandler({});
        lost.emplace_back(request, std::move(listener));
    }
    void sendRequestAfter(Duration, const holvex::http::HttpRequest&,
                          std::shared_ptr<holvex::http::ResponseListener>) override
    {
    }
    void sendRequestAt(TimePoint, const holvex::http::HttpRequest&,
                       std::shared_ptr<holvex::http::ResponseListener>) override
    {
    }
    void shutdown() override {}
    void addDefaultHeadersProvider(holvex::http::DefaultHeadersProvider) override {}

    std::vector<std::pair<holvex::http::HttpRequest, std::shared_ptr<holvex::http::ResponseListener>>> lost;

private:
    holvex::http::RequestSender& client_;
};

TEST_F(DownloadLimitsTest, ADownloadWhoseCallbackIsLostEndsTheRunAtTheOutcomeDeadline)
{
    addFile("a.dll", "a v2");
    addFile("b.dll", "b v2");
    LosingSender losing(*updates.client);
    const DownloadPace pace{200ms, 1, 1h};
    {
        UpdateFileDownloader downloader(losing, pace);
        auto updater = std::make_unique<ComponentUpdater>(component, configuration, downloader, losing);
        ComponentUpdater::Files files;

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(updater->downloadComponent(component->baseUri, files), ComponentUpdateResult::DownloadFailed);
        const auto elapsed = std::chrono::steady_clock::now() - start;

        // Cut at the stall limit, then given up a stall limit later, once after the first wait and
        // once after the wait that follows aborting them.
        EXPECT_GE(elapsed, 2 * 200ms);
        EXPECT_LT(elapsed, 15s);
        EXPECT_EQ(losing.lost.size(), 2u);
        EXPECT_EQ(capture.count("No download of component 'desktop-orv-launcher' called back in time; 2 are given up."),
                  2u)
            << capture.dump();

        // The lost outcomes turn up after all, with the component updater gone: they find nothing of it.
        updater.reset();
        for (auto& [request, listener] : losing.lost) {
            listener->onError(request, holvex::http::ResponseListener::ErrorType::Other, {});
        }
    }
    EXPECT_EQ(leftInDownloads(), std::vector<std::string>{});
}

TEST_F(DownloadLimitsTest, RedirectsToPlainHttpFailTheBaseUriCheckAndTheFilesWithoutAPlainRequest)
{
    // A plain listener where the redirects point: it must never see a connection.
    Poco::Net::ServerSocket plain(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plain.address().port());
    struct Case {
        const char* name;
        std::string redirected; // the path that answers with the redirect
        std::size_t fileRequests;
    };
    for (const Case& test : {Case{"base URI", "/files", 0}, Case{"file", "/files/a.dll.zip", 3}}) {
        SCOPED_TRACE(test.name);
        capture.clear();
        updates.server.clearRequests();
        component->files.clear();
        addFile("a.dll", "a v2");
        updates.serve(test.redirected, {{302, "", {{"Location", plainUrl + test.redirected}}, "", {}}});

        EXPECT_EQ(download(), ComponentUpdateResult::DownloadFailed);

        EXPECT_EQ(updates.count("GET", "/files/a.dll.zip"), test.fileRequests);
        EXPECT_TRUE(capture.contains(fmt::format("from '{}' to '{}': only https is followed.",
                                                 updates.url(test.redirected), plainUrl + test.redirected)))
            << capture.dump();
        EXPECT_FALSE(plain.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ));
        EXPECT_EQ(leftInDownloads(), std::vector<std::string>{});
        updates.serve(test.redirected, {download_test::status(404)});
    }
}

TEST_F(DownloadLimitsTest, AnEntryThatInflatesPastItsSignedSizeIsRefusedWithNoMoreWritten)
{
    const std::uint64_t signedSize = 1 << 20;
    download_test::ZipEntry bomb{"bomb.dll", std::string(64 << 20, '\0')};
    bomb.deferSizes = true;
    const std::string archive = makeZip({bomb});
    ASSERT_LT(archive.size(), orv::updater_components::archiveLimitOf(signedSize));
    const fs::path folder = downloaded("");
    orv::updater_components::internals::StreamingUnpacker unpacker(folder, "bin/bomb.dll", signedSize);

    std::string refusal;
    std::uint64_t largestSeen = 0;
    try {
        for (std::size_t offset = 0; offset < archive.size(); offset += 4096) {
            unpacker.consume(std::string_view(archive).substr(offset, 4096));
            if (fs::exists(unpacker.partialFile())) {
                largestSeen = std::max<std::uint64_t>(largestSeen, fs::file_size(unpacker.partialFile()));
            }
        }
        unpacker.finish();
    } catch (const orv::updater_components::internals::ArchiveRefused& refused) {
        refusal = refused.what();
    }

    EXPECT_EQ(refusal, "entry unpacks to more than its signed size of 1048576 bytes");
    EXPECT_LE(unpacker.written(), signedSize);
    EXPECT_LE(largestSeen, signedSize);
    EXPECT_GT(largestSeen, 0u);
    EXPECT_FALSE(fs::exists(unpacker.partialFile()));
    EXPECT_FALSE(fs::exists(unpacker.target()));
}

TEST_F(DownloadLimitsTest, AnArchiveUnpacksWhicheverWayItsBytesArriveAndReplacesWhatStandsInItsWay)
{
    std::string content(300000, '\0');
    for (std::size_t index = 0; index < content.size(); ++index) {
        content[index] = static_cast<char>((index * 31) ^ (index >> 7));
    }
    download_test::ZipEntry deferred{"a.bin", content};
    deferred.deferSizes = true;
    const std::string archives[] = {makeZip({{"a.bin", content}}), makeZip({deferred}),
                                    makeZip({{"a.bin", content, false}}), makeZip({{"a.bin", ""}})};
    const fs::path folder = downloaded("");
    fs::create_directories(folder / "data");
    for (const std::string& archive : archives) {
        const std::string expected = archive.size() < 1000 ? "" : content;
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, archive.size()}) {
            SCOPED_TRACE(fmt::format("{} bytes in chunks of {}", archive.size(), chunk));
            // A pipe where the partial file goes is replaced, never written through.
            fs::remove(folder / "data" / "a.bin.part");
            ASSERT_EQ(::mkfifo((folder / "data" / "a.bin.part").c_str(), 0600), 0);
            orv::updater_components::internals::StreamingUnpacker unpacker(folder, "data/a.bin", content.size());
            for (std::size_t offset = 0; offset < archive.size(); offset += chunk) {
                unpacker.consume(std::string_view(archive).substr(offset, chunk));
            }
            unpacker.finish();
            EXPECT_EQ(updater_test::content(folder / "data" / "a.bin"), expected);
            EXPECT_FALSE(fs::exists(folder / "data" / "a.bin.part"));
        }
    }
}

TEST_F(DownloadLimitsTest, DownloadedFilesTakeTheInstalledModeAndNewProgramsCanStart)
{
    using fs::perms;
    const perms executable = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                             perms::others_exec;
    updater_test::write(fs::path(path("install")) / "ORVupdater.exe", "updater v1");
    fs::permissions(fs::path(path("install")) / "ORVupdater.exe", executable, fs::perm_options::replace);
    updater_test::write(fs::path(path("install")) / "data" / "private.bin", "private v1");
    fs::permissions(fs::path(path("install")) / "data" / "private.bin", perms::owner_read | perms::owner_write,
                    fs::perm_options::replace);
    addFile("ORVupdater.exe", "updater v2");
    addFile("data/private.bin", "private v2");
    addFile("tools/helper.EXE", "a new program");
    addFile("data/new.pak", "new data");

    EXPECT_EQ(download(), ComponentUpdateResult::Success);

    auto mode = [&](const std::string& name) { return fs::status(downloaded(name)).permissions() & perms::mask; };
    EXPECT_EQ(mode("ORVupdater.exe"), executable);
    EXPECT_EQ(mode("data/private.bin"), perms::owner_read | perms::owner_write);
    EXPECT_EQ(mode("tools/helper.EXE"), executable);
    EXPECT_EQ(mode("data/new.pak") & perms::owner_exec, perms::none);
    EXPECT_EQ(updater_test::content(downloaded("ORVupdater.exe")), "updater v2");
}

} // namespace
