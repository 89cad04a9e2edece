// Times the component file downloader fetching one large one-entry zip from a loopback HTTPS server
// (request, download, unpack, write, make durable) next to libcurl fetching the same URL into a file
// made durable, both in this process over a connection kept from round to round, interleaved, and
// prints the median of the paired ratios against its target, with each side's processor time and
// syncs. The downloader logs into the benchmark's folder, which a failed run keeps and names.
// Usage: orv-download-bench [megabytes] [rounds]

#include "updater/fetch/UpdateFileDownloader.h"

#include "testing/PairedRuns.h"
#include "testing/TemporaryDirectory.h"
#include "testing/ToolRunner.h"
#include "testing/updater/DownloadTestSupport.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/Logger.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 50;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 5;

    // Random bytes, stored: the archive is as large as the file, as with compressed executables.
    std::string content(megabytes << 20, '\0');
    std::mt19937_64 random(42);
    for (std::size_t index = 0; index + 8 <= content.size(); index += 8) {
        const std::uint64_t value = random();
        std::memcpy(content.data() + index, &value, 8);
    }
    const std::string archive = download_test::makeZip({{"big.bin", content, false}});
    download_test::UpdateServer updates;
    updates.serve("/files/big.bin.zip", {download_test::zipResponse(archive)});
    testing_support::TemporaryDirectory scratch("orv-download-bench");
    const std::filesystem::path folder(scratch.path());
    const std::string logFile = (folder / "download-bench.log").string();
    Poco::Logger::root().setChannel(Poco::AutoPtr<Poco::FileChannel>(new Poco::FileChannel(logFile)));
    const std::string url = updates.url("/files/big.bin.zip");
    std::printf("archive: %zu bytes at %s\n", archive.size(), url.c_str());

    orv::updater_components::UpdateFileDownloader downloader(*updates.client);
    const auto ours = [&] {
        std::filesystem::remove(folder / "big.bin");
        auto file = std::make_shared<holvex::updater_shared::UpdatableFile>();
        file->path = "big.bin";
        file->resource = "big.bin.zip";
        file->size = content.size();
        std::promise<bool> outcome;
        const auto start = Clock::now();
        downloader.downloadFile(
            updates.url("/files"), folder.string(), file, 0, [&](const auto&) { outcome.set_value(true); },
            [&](const auto&) { outcome.set_value(false); }, [&](const auto&) { outcome.set_value(false); });
        const bool succeeded = outcome.get_future().get();
        const auto elapsed = testing_support::since(start);
        if (!succeeded || std::filesystem::file_size(folder / "big.bin") != content.size()) {
            throw std::runtime_error("the downloader failed");
        }
        return elapsed;
    };
    // The floor: libcurl in this process too, one easy handle for every round, so that its
    // connection is kept as the downloader's is, writing the archive to a file made durable as the
    // downloader makes its file.
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    const std::string trustStore = updates.server.trustStorePath();
    const auto raw = [&] {
        const std::string target = (folder / "curl.zip").string();
        std::filesystem::remove(target);
        const int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0) {
            throw std::runtime_error("cannot write " + target);
        }
        const auto start = Clock::now();
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, trustStore.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &file);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
                         +[](char* data, std::size_t size, std::size_t count, void* descriptor) -> std::size_t {
                             const std::size_t bytes = size * count;
                             std::size_t written = 0;
                             while (written < bytes) {
                                 const ssize_t wrote =
                                     ::write(*static_cast<int*>(descriptor), data + written, bytes - written);
                                 if (wrote <= 0) {
                                     return 0;
                                 }
                                 written += static_cast<std::size_t>(wrote);
                             }
                             return bytes;
                         });
        const CURLcode code = curl_easy_perform(curl.get());
        const bool synced = ::fsync(file) == 0;
        ::close(file);
        const auto elapsed = testing_support::since(start);
        if (code != CURLE_OK || !synced || std::filesystem::file_size(target) != archive.size()) {
            throw std::runtime_error(std::string("libcurl failed: ") + curl_easy_strerror(code));
        }
        return elapsed;
    };
    const auto result = testing_support::runPaired("download", runs, ours, raw, testing_support::PairedCosts{true, true});
    testing_support::printPaired(result, "downloader (fetch, unpack, write)", "libcurl (fetch, write)");
    testing_support::printStability(result);
    const std::string target = testing_support::targetLine(fmt::format("{} MiB download", megabytes),
                                                           result.ratioMedian, 1.1, result.failure);
    if (!result.failure.empty()) {
        scratch.keep();
        std::printf("the downloader's log is kept in %s\n", logFile.c_str());
    }
    std::printf("\n%s\n", target.c_str());
    return 0;
}
