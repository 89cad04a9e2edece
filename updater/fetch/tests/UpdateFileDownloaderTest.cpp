// The component file downloader against a loopback HTTPS update server: one-entry zips unpacked
// into place, every malformed or hostile archive refused without writing, the base-URI check,
// aborts and the end of the downloader while requests are still running.

#include "updater/fetch/UpdateFileDownloader.h"

#include "testing/Polling.h"
#include "testing/RefusingPort.h"
#include "testing/ReportCollector.h"
#include "testing/ScriptedPeer.h"
#include "testing/TemporaryDirectory.h"
#include "testing/updater/DownloadTestSupport.h"
#include "testing/updater/UpdaterTestSupport.h"
#include "updater/fetch/MetadataRetrieval.h"
#include "testing/ShortDeadlines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace {

using download_test::makeZip;
using download_test::status;
using download_test::UpdateServer;
using download_test::ZipEntry;
using download_test::zipResponse;
using holvex::updater_shared::UpdatableFile;
using orv::updater_components::UpdateFileDownloader;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// Every outcome a downloader reported, as "success <path>", "failure <path>" or "aborted <path>".
class Outcomes {
public:
    UpdateFileDownloader::FileCallback record(const std::string& kind)
    {
        return [this, kind](const std::shared_ptr<UpdatableFile>& file) {
            const std::lock_guard lock(mutex);
            events.push_back(kind + " " + file->path);
            changed.notify_all();
        };
    }

    std::vector<std::string> waitFor(std::size_t count, std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, timeout, [&] { return events.size() >= count; });
        return events;
    }

    std::vector<std::string> current()
    {
        const std::lock_guard lock(mutex);
        return events;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
};

/// The values of the downloader's downloadedBytes signal, emitted on worker threads.
class BytesRecorder {
public:
    explicit BytesRecorder(UpdateFileDownloader& downloader)
    {
        QObject::connect(&downloader, &UpdateFileDownloader::downloadedBytes, [this](std::uint64_t bytes) {
            const std::lock_guard lock(mutex);
            values.push_back(bytes);
        });
    }

    std::vector<std::uint64_t> current()
    {
        const std::lock_guard lock(mutex);
        return values;
    }

private:
    std::mutex mutex;
    std::vector<std::uint64_t> values;
};

/// The manifest's record of a file; its signed size bounds what the download may unpack.
std::shared_ptr<UpdatableFile> fileRecord(const std::string& path, const std::string& resource,
                                          std::uint64_t size = 1 << 20)
{
    auto file = std::make_shared<UpdatableFile>();
    file->path = path;
    file->resource = resource;
    file->size = size;
    return file;
}

class UpdateFileDownloaderTest : public updater_test::UpdaterTest {
protected:
    void download(UpdateFileDownloader& downloader, const std::shared_ptr<UpdatableFile>& file, bool withAborted = true)
    {
        downloader.downloadFile(updates.url("/files"), folder.string(), file, 1, outcomes.record("success"),
                                outcomes.record("failure"), withAborted ? outcomes.record("aborted") : nullptr);
    }

    UpdateServer updates;
    fs::path folder = scratch / "download" / "desktop-orv-launcher";
    Outcomes outcomes;
};

TEST_F(UpdateFileDownloaderTest, UnpacksTheOneEntryIntoTheFilesFolderWithTheRequestHeaders)
{
    const std::string content = std::string("launcher v2\0\xff", 13) + std::string(100000, 'x');
    const std::string archive = makeZip({{"resources.pak", content}});
    updates.serve("/files/data/resources.pak.zip", {zipResponse(archive)});
    auto file = fileRecord("data/resources.pak", "data/resources.pak.zip", content.size());
    UpdateFileDownloader downloader(*updates.client);
    BytesRecorder bytes(downloader);

    download(downloader, file);

    EXPECT_EQ(outcomes.waitFor(1), std::vector<std::string>{"success data/resources.pak"});
    EXPECT_EQ(updater_test::content(folder / "data" / "resources.pak"), content);
    EXPECT_EQ(mover_test::tree(scratch), (std::map<std::string, std::string>{
                                             {"download/desktop-orv-launcher/data/resources.pak", content}}));
    EXPECT_EQ(bytes.current(), std::vector<std::uint64_t>{content.size()});
    const auto requests = updates.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
    EXPECT_EQ(requests[0].header("If-Modified-Since"), "Sat, 01 Jan 2000 00:00:01 GMT");
    const std::string url = fmt::format("https://127.0.0.1:{}/files/data/resources.pak.zip", updates.server.port());
    EXPECT_TRUE(capture.contains(fmt::format(
        "File '{}' downloaded, expected download size {}, actually downloaded bytes {}.", url, content.size(),
        archive.size())))
        << capture.dump();
    EXPECT_TRUE(capture.contains(fmt::format("File '{}' extracted...", url)));
}

TEST_F(UpdateFileDownloaderTest, AStoredEntryReplacesAStaleCopyAndALinkInItsPlace)
{
    updater_test::write(folder / "a.dll", "stale");
    fs::create_directories(scratch / "outside");
    updater_test::write(scratch / "outside" / "victim", "keep me");
    fs::create_symlink(scratch / "outside" / "victim", folder / "b.dll");
    updates.serve("/files/a.dll", {zipResponse(makeZip({{"a.dll", "new a", false}}))});
    updates.serve("/files/b.dll", {zipResponse(makeZip({{"b.dll", "new b"}}))});
    updates.serve("/files/empty.txt", {zipResponse(makeZip({{"empty.txt", ""}}))});
    UpdateFileDownloader downloader(*updates.client);

    download(downloader, fileRecord("a.dll", "a.dll"));
    download(downloader, fileRecord("b.dll", "b.dll"));
    download(downloader, fileRecord("empty.txt", "empty.txt"));

    auto events = outcomes.waitFor(3);
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"success a.dll", "success b.dll", "success empty.txt"}));
    EXPECT_EQ(updater_test::content(folder / "empty.txt"), "");
    EXPECT_EQ(updater_test::content(folder / "a.dll"), "new a");
    EXPECT_FALSE(fs::is_symlink(folder / "b.dll"));
    EXPECT_EQ(updater_test::content(folder / "b.dll"), "new b");
    EXPECT_EQ(updater_test::content(scratch / "outside" / "victim"), "keep me");
}

TEST_F(UpdateFileDownloaderTest, FilesOneAfterAnotherShareAConnectionUntilARefusedArchiveOrTheServerEndsIt)
{
    updates.serve("/files/a.dll", {zipResponse(makeZip({{"a.dll", "new a"}}))});
    updates.serve("/files/c.dll", {zipResponse(makeZip({{"c.dll", "new c"}}))});
    // Refused at its first bytes, with most of the body still unread on the connection.
    updates.serve("/files/bad.dll", {zipResponse(std::string(512 * 1024, 'x'))});
    // Answered whole, and then the server closes the connection.
    testing_support::ScriptedResponse closing = zipResponse(makeZip({{"last.dll", "new last"}}));
    closing.closeConnection = true;
    updates.serve("/files/last.dll", {closing});
    UpdateFileDownloader downloader(*updates.client);

    const std::vector<std::pair<std::string, std::string>> steps{
        {"a.dll", "success a.dll"}, {"c.dll", "success c.dll"}, {"bad.dll", "failure bad.dll"},
        {"a.dll", "success a.dll"}, {"c.dll", "success c.dll"}, {"last.dll", "success last.dll"},
        {"a.dll", "success a.dll"}};
    std::vector<std::string> expected;
    for (const auto& [name, outcome] : steps) {
        download(downloader, fileRecord(name, name));
        expected.push_back(outcome);
        ASSERT_EQ(outcomes.waitFor(expected.size()), expected);
    }

    EXPECT_EQ(updater_test::content(folder / "a.dll"), "new a");
    EXPECT_EQ(updater_test::content(folder / "c.dll"), "new c");
    EXPECT_FALSE(fs::exists(folder / "bad.dll"));
    const auto requests = updates.server.requests();
    ASSERT_EQ(requests.size(), steps.size());
    EXPECT_EQ(requests[1].clientAddress, requests[0].clientAddress);
    EXPECT_EQ(requests[2].clientAddress, requests[0].clientAddress);
    EXPECT_NE(requests[3].clientAddress, requests[2].clientAddress);
    EXPECT_EQ(requests[4].clientAddress, requests[3].clientAddress);
    EXPECT_EQ(requests[5].clientAddress, requests[3].clientAddress);
    EXPECT_NE(requests[6].clientAddress, requests[5].clientAddress);
}

struct RefusedArchive {
    const char* name;
    std::function<std::string()> archive;
    /// The warning that names the refusal.
    std::string warning;

    friend void PrintTo(const RefusedArchive& archive, std::ostream* out) { *out << archive.name; }
};

class RefusedArchives : public UpdateFileDownloaderTest, public ::testing::WithParamInterface<RefusedArchive> {};

TEST_P(RefusedArchives, FailTheFileAndWriteNothing)
{
    fs::create_directories(folder);
    updates.serve("/files/bin/ORVlauncher.exe.zip", {zipResponse(GetParam().archive())});
    UpdateFileDownloader downloader(*updates.client);
    BytesRecorder bytes(downloader);

    download(downloader, fileRecord("bin/ORVlauncher.exe", "bin/ORVlauncher.exe.zip"));

    EXPECT_EQ(outcomes.waitFor(1), std::vector<std::string>{"failure bin/ORVlauncher.exe"});
    // Nothing anywhere below the scratch folder but the empty download folder.
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
        if (!entry.is_directory() || entry.is_symlink()) {
            written.push_back(entry.path().lexically_relative(scratch).string());
        }
    }
    EXPECT_EQ(written, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(scratch.parent_path() / "x"));
    const std::string url = fmt::format("https://127.0.0.1:{}/files/bin/ORVlauncher.exe.zip", updates.server.port());
    EXPECT_TRUE(capture.contains(fmt::format(fmt::runtime(GetParam().warning), fmt::arg("url", url))))
        << capture.dump();
    EXPECT_FALSE(capture.contains("extracted")) << capture.dump();
    EXPECT_EQ(bytes.current(), std::vector<std::uint64_t>{});
}

std::string twoEntries()
{
    return makeZip({{"ORVlauncher.exe", "one"}, {"other.dll", "two"}});
}

INSTANTIATE_TEST_SUITE_P(
    UpdateFileDownloader, RefusedArchives,
    ::testing::Values(
        RefusedArchive{"TwoEntries", twoEntries, "Unexpected number of files (2) in '{url}', aborting."},
        RefusedArchive{"NoEntry", [] { return makeZip({}); }, "Unexpected number of files (0) in '{url}', aborting."},
        RefusedArchive{"ParentFolderEntry", [] { return makeZip({{"../x", "evil"}}); },
                       "Could not decompress file, error: entry '../x' is not named 'ORVlauncher.exe'."},
        RefusedArchive{"AnotherFilesName", [] { return makeZip({{"Qt5Core.dll", "other"}}); },
                       "Could not decompress file, error: entry 'Qt5Core.dll' is not named 'ORVlauncher.exe'."},
        RefusedArchive{"AbsoluteEntry", [] { return makeZip({{"/tmp/ORVlauncher.exe", "evil"}}); },
                       "Could not decompress file, error: entry '/tmp/ORVlauncher.exe' is not named 'ORVlauncher.exe'."},
        RefusedArchive{"NestedEntry", [] { return makeZip({{"bin/ORVlauncher.exe", "nested"}}); },
                       "Could not decompress file, error: entry 'bin/ORVlauncher.exe' is not named 'ORVlauncher.exe'."},
        RefusedArchive{"SymbolicLink",
                       [] { return makeZip({{"ORVlauncher.exe", "/etc/passwd", false, true}}); },
                       "Could not decompress file, error: entry 'ORVlauncher.exe' is a symbolic link."},
        RefusedArchive{"WrongCrc", [] { return makeZip({{"ORVlauncher.exe", "content", true, false, true}}); },
                       "Decompression failed for file '{url}', aborting."},
        RefusedArchive{"Truncated",
                       [] { return makeZip({{"ORVlauncher.exe", std::string(5000, 'a')}}).substr(0, 60); },
                       "Could not decompress file, error: the archive ends within entry 'ORVlauncher.exe'."},
        RefusedArchive{"UnpacksBeyondItsStatedSize",
                       [] {
                           ZipEntry bomb{"ORVlauncher.exe", std::string(3 << 20, '\0')};
                           bomb.declaredSize = 1024;
                           return makeZip({bomb});
                       },
                       "Could not decompress file, error: entry unpacks to more than its stated 1024 bytes."},
        RefusedArchive{"StatedSizeTooLarge",
                       [] {
                           ZipEntry huge{"ORVlauncher.exe", "small"};
                           huge.declaredSize = 4000000000u;
                           return makeZip({huge});
                       },
                       "Could not decompress file, error: entry 'ORVlauncher.exe' of 4000000000 bytes is larger than "
                       "its signed size of 1048576 bytes."},
        RefusedArchive{"LargerThanItsSignedSize",
                       [] { return makeZip({{"ORVlauncher.exe", std::string((1 << 20) + 1, 'x')}}); },
                       "Could not decompress file, error: entry 'ORVlauncher.exe' of 1048577 bytes is larger than "
                       "its signed size of 1048576 bytes."},
        RefusedArchive{"InflatesBeyondItsSignedSizeWithoutStatingIt",
                       [] {
                           ZipEntry bomb{"ORVlauncher.exe", std::string(16 << 20, '\0')};
                           bomb.deferSizes = true;
                           return makeZip({bomb});
                       },
                       "Could not decompress file, error: entry unpacks to more than its signed size of 1048576 "
                       "bytes."},
        RefusedArchive{"BodyBeyondTheArchiveLimit", [] { return std::string(2 << 20, 'j'); },
                       "Invalid response size: 2097152"},
        RefusedArchive{"NameNotUtf8", [] { return makeZip({{"ORV\xff\nlauncher.exe", "x"}}); },
                       "Could not decompress file, error: entry 'ORV\xff\\nlauncher.exe' is not named 'ORVlauncher.exe'."},
        RefusedArchive{"SameNameTwice", [] { return makeZip({{"ORVlauncher.exe", "one"}, {"ORVlauncher.exe", "two"}}); },
                       "Unexpected number of files (2) in '{url}', aborting."},
        RefusedArchive{"NotAZip", [] { return std::string("<html>maintenance</html>"); },
                       "Unexpected number of files (0) in '{url}', aborting."}),
    [](const ::testing::TestParamInfo<RefusedArchive>& info) { return std::string(info.param.name); });

TEST_F(UpdateFileDownloaderTest, AnEntryThatCannotBeUnpackedIsReportedWithItsFolderAndResource)
{
    report_test::ReportCollector collector;
    updates.serve("/files/data/a.pak.zip", {zipResponse(makeZip({{"../a.pak", "evil"}}))});
    UpdateFileDownloader downloader(*updates.client);

    download(downloader, fileRecord("data/a.pak", "data/a.pak.zip"));

    EXPECT_EQ(outcomes.waitFor(1), std::vector<std::string>{"failure data/a.pak"});
    const auto reports = collector.reports(1);
    ASSERT_EQ(reports.size(), 1u);
    const auto data = reports[0]->getObject("data");
    EXPECT_EQ(data->getValue<std::string>("problem_sub_type"), "failed_extracting_files");
    EXPECT_EQ(data->getValue<std::string>("destination_path"), (folder / "data").string());
    EXPECT_EQ(data->getValue<std::string>("problematic_path"), "data/a.pak.zip");
    EXPECT_EQ(data->getValue<std::string>("cpp_error_message"), "entry '../a.pak' is not named 'a.pak'");
}

TEST_F(UpdateFileDownloaderTest, ALinkedFolderOnTheWayIsNotFollowed)
{
    fs::create_directories(folder);
    fs::create_directories(scratch / "outside");
    fs::create_directory_symlink(scratch / "outside", folder / "data");
    updates.serve("/files/data/a.pak", {zipResponse(makeZip({{"a.pak", "evil"}}))});
    UpdateFileDownloader downloader(*updates.client);

    download(downloader, fileRecord("data/a.pak", "data/a.pak"));

    EXPECT_EQ(outcomes.waitFor(1), std::vector<std::string>{"failure data/a.pak"});
    EXPECT_TRUE(fs::is_empty(scratch / "outside"));
    EXPECT_TRUE(capture.contains(fmt::format("Could not decompress file, error: '{}' is a symbolic link.",
                                             (folder / "data").string())))
        << capture.dump();
}

TEST_F(UpdateFileDownloaderTest, StatusesOutsideTwoHundredFailTheFile)
{
    for (const int code : {404, 304, 500}) {
        updates.serve("/files/a.dll", {status(code)});
        UpdateFileDownloader downloader(*updates.client);
        Outcomes single;
        downloader.downloadFile(updates.url("/files"), folder.string(), fileRecord("a.dll", "a.dll"), 1,
                                single.record("success"), single.record("failure"), single.record("aborted"));
        EXPECT_EQ(single.waitFor(1), std::vector<std::string>{"failure a.dll"}) << code;
        EXPECT_TRUE(capture.contains(fmt::format("OnResponse called with response code '{}' for 'https://127.0.0.1:{}/files/a.dll'",
                                                 code, updates.server.port())))
            << capture.dump();
    }
    EXPECT_FALSE(fs::exists(folder / "a.dll"));
}

TEST_F(UpdateFileDownloaderTest, AUrlThatDoesNotParseFailsAtOnceOnTheCallingThread)
{
    UpdateFileDownloader downloader(*updates.client);
    std::thread::id calledOn;
    downloader.downloadFile("ftp://files.example", folder.string(), fileRecord("a.dll", "a.dll"), 1, nullptr,
                            [&](const std::shared_ptr<UpdatableFile>&) { calledOn = std::this_thread::get_id(); });
    EXPECT_EQ(calledOn, std::this_thread::get_id());
    EXPECT_TRUE(capture.contains("Error while downloading file 'ftp://files.example/a.dll': ")) << capture.dump();
    EXPECT_EQ(updates.server.requestCount(), 0u);
}

TEST_F(UpdateFileDownloaderTest, TheBaseUriFollowsItsRedirectAndABareHostBecomesHttps)
{
    updates.serve("/moved", {{302, "", {{"Location", updates.url("/cdn/v2")}}, "", {}}});
    updates.serve("/cdn/v2", {status(200)});
    updates.serve("/stays", {status(200)});

    EXPECT_EQ(UpdateFileDownloader::resolveBaseUri(*updates.client, updates.url("/moved")), updates.url("/cdn/v2"));
    EXPECT_TRUE(capture.contains(fmt::format("Base URI '{}' resulted in redirect to '{}'.", updates.url("/moved"),
                                             updates.url("/cdn/v2"))));
    EXPECT_EQ(UpdateFileDownloader::resolveBaseUri(*updates.client, updates.url("/stays")), updates.url("/stays"));
    EXPECT_TRUE(capture.contains(fmt::format("Base URI '{}' does not redirect anywhere.", updates.url("/stays"))));
    const std::string bare = fmt::format("127.0.0.1:{}/stays", updates.server.port());
    EXPECT_EQ(UpdateFileDownloader::resolveBaseUri(*updates.client, bare), "https://" + bare);

    EXPECT_EQ(updates.count("HEAD", "/moved"), 1u);
    EXPECT_EQ(updates.count("HEAD", "/cdn/v2"), 1u);
    EXPECT_EQ(updates.count("HEAD", "/stays"), 2u);
    EXPECT_EQ(updates.server.requestCount(), 4u);
}

TEST_F(UpdateFileDownloaderTest, ABaseUriThatCannotBeReachedGivesNothing)
{
    const testing_support::RefusingPort closed;
    const std::string uri = fmt::format("https://127.0.0.1:{}/files", closed.port());
    EXPECT_EQ(UpdateFileDownloader::resolveBaseUri(*updates.client, uri), std::nullopt);
    EXPECT_TRUE(capture.contains(fmt::format("Failed to send HEAD request for base URI: {}.", uri))) << capture.dump();
    EXPECT_EQ(UpdateFileDownloader::resolveBaseUri(*updates.client, "mailto:someone"), std::nullopt);
}

TEST_F(UpdateFileDownloaderTest, ABaseUriCheckThatTheServerHoldsEndsAtItsDeadline)
{
    // The attempt would wait ten seconds for its answer; the deadline cuts it, and with it the check
    // as a whole: no attempt follows.
    const std::chrono::milliseconds deadline = 2s;
    const testing_support::ShortRequestDeadlines deadlines(deadline);
    updates.server.holdResponses();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UpdateFileDownloader::resolveBaseUri(*updates.client, updates.url("/held")), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, deadline * 11 / 10);
    EXPECT_EQ(updates.count("HEAD", "/held"), 1u);
    // The request's thread tells the deadline as it breaks the connection; on a loaded machine the
    // check may have given up waiting for that report (a moment past the deadline) before it came.
    EXPECT_TRUE(testing_support::waitUntil([&] { return capture.contains("The request's deadline of 2000 ms passed"); },
                                           5s))
        << capture.dump();
    // The call ended at its deadline, two seconds into the attempt: no ten-second time-out is told.
    EXPECT_TRUE(capture.contains("SynchronousRequest: the deadline of 2000 ms passed")) << capture.dump();
    EXPECT_FALSE(capture.contains("SynchronousRequest: timeout")) << capture.dump();
    updates.server.releaseResponses();
}

TEST_F(UpdateFileDownloaderTest, AbortAllEndsEveryRunningDownloadWithOneAbortedCallback)
{
    updates.server.holdResponses();
    UpdateFileDownloader downloader(*updates.client);
    for (const char* name : {"a.dll", "b.dll", "c.dll"}) {
        updates.serve(std::string("/files/") + name, {zipResponse(makeZip({{name, "content"}}))});
        download(downloader, fileRecord(name, name));
    }
    download(downloader, fileRecord("silent.dll", "silent.dll"), false);
    ASSERT_TRUE(updates.server.waitForRequests(1));

    downloader.abortAll();
    downloader.abortAll();

    auto events = outcomes.waitFor(3);
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"aborted a.dll", "aborted b.dll", "aborted c.dll"}));
    updates.server.releaseResponses();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(outcomes.current().size(), 3u);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(UpdateFileDownloaderTest, DestructionWaitsForARunningCallbackAndDropsLaterOutcomes)
{
    updates.serve("/files/a.dll", {zipResponse(makeZip({{"a.dll", "a"}}))});
    updates.serve("/files/b.dll", {{200, "", {}, makeZip({{"b.dll", "b"}}), 600ms}});
    auto downloader = std::make_unique<UpdateFileDownloader>(*updates.client);
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> callbackDone{false};
    std::atomic<int> laterCalls{0};
    downloader->downloadFile(
        updates.url("/files"), folder.string(), fileRecord("a.dll", "a.dll"), 0,
        [&](const std::shared_ptr<UpdatableFile>&) {
            entered.set_value();
            release.get_future().wait();
            std::this_thread::sleep_for(100ms);
            callbackDone = true;
        },
        nullptr, nullptr);
    auto count = [&](const std::shared_ptr<UpdatableFile>&) { ++laterCalls; };
    downloader->downloadFile(updates.url("/files"), folder.string(), fileRecord("b.dll", "b.dll"), 0, count, count,
                             count);
    entered.get_future().wait();

    auto destroyed = std::async(std::launch::async, [&] { downloader.reset(); });
    EXPECT_EQ(destroyed.wait_for(200ms), std::future_status::timeout);
    release.set_value();
    destroyed.wait();
    EXPECT_TRUE(callbackDone);

    ASSERT_TRUE(updates.server.waitForRequests(2));
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(laterCalls, 0);
}

// The base URI's HEAD answered with a body, behind a head that ends where the HTTP engine's 4 KiB
// buffer does, leaves the body in the TLS layer: the manifest fetched next from the same host is the
// real one, read over a connection of its own, never those bytes.
TEST(BaseUriCheckThenManifest, AHeadAnswerWithABodyLeavesNothingForTheManifest)
{
    const testing_support::TestCertificateAuthority authority;
    testing_support::ScriptedPeer peer(testing_support::PeerOptions{"127.0.0.1", authority.issueServerCertificate(), {}});
    const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n{\"forged\": \"stale bytes\"}";
    const std::string fields = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nX-Padding: ", forged.size());
    const std::string head = fields + std::string(8192 - fields.size() - 4, 'p') + "\r\n\r\n";
    const std::string manifest = R"({"files": []})";
    peer.receiveUntil("\r\n\r\n")
        .send(head + forged)
        .pause(600ms) // the first connection stays open while the manifest is asked for
        .acceptNext()
        .receiveUntil("\r\n\r\n")
        .send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", manifest.size(), manifest));
    const testing_support::TemporaryDirectory folder;
    authority.writeTrustStore(folder.file("trust.pem"));
    holvex::http::internals::SessionPoolSettings settings;
    settings.tlsContext = testing_support::HttpsTestServer::clientContext(folder.file("trust.pem"));
    // The updater's request groups.
    holvex::http::ThreadedHttpClient client(holvex::fundamentals::steadyClock(), std::string("ORVupdater"),
                                            holvex::fundamentals::Optional<std::uint32_t>(), 1, 4, 1, 0,
                                            holvex::fundamentals::Optional<std::string>(), settings);
    const std::string base = fmt::format("https://127.0.0.1:{}/files", peer.address().port());

    EXPECT_EQ(UpdateFileDownloader::resolveBaseUri(client, base), base);
    std::string text;
    holvex::http::HttpResponse response;
    EXPECT_EQ(holvex::updater_metadata::fetchDocument(client, base + "/files-windows.json", text, response, 0, 5s,
                                                      holvex::http::RequestKind::Manifest),
              holvex::updater_metadata::MetadataRetrievalResult::OK);
    EXPECT_EQ(text, manifest);
    EXPECT_TRUE(peer.waitUntilDone(5s));
    EXPECT_EQ(peer.failure(), "");
}

} // namespace
