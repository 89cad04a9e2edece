// Times the component file downloader fetching one large one-entry zip from a loopback HTTPS server
// (request, download, unpack, write) next to curl fetching the same URL into a file, interleaved,
// and prints the median of the paired ratios against its target. The downloader logs into the
// benchmark's folder, which a failed run keeps and names.
// Usage: orv-download-bench [megabytes] [rounds]

#include "updater/fetch/UpdateFileDownloader.h"

#include "testing/PairedRuns.h"
#include "testing/ToolRunner.h"
#include "testing/updater/DownloadTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/Logger.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <random>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// Everything is prepared once before the clock runs: the random content, its archive, the loopback
// server and one downloader that all rounds share. The two lambdas then each do one timed fetch of
// the same URL, clear their own earlier output first and throw when the result is not whole. The
// paired runner receives both, and its result decides whether the folder stays.
int main(int argc, char** argv)
{
    // Writing to a connection the other end has closed would otherwise end the process; ignored,
    // it comes back as a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 50;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 5;

    // Random bytes, stored: the archive is as large as the file, as with compressed executables.
    std::string content(megabytes << 20, '\0');
    // The fixed seed gives the same bytes on every run, so that runs of one size compare.
    std::mt19937_64 random(42);
    // The size is a whole number of MiB (50 gives 52428800 bytes), so steps of 8 leave no tail
    // unfilled.
    for (std::size_t index = 0; index + 8 <= content.size(); index += 8) {
        const std::uint64_t value = random();
        std::memcpy(content.data() + index, &value, 8);
    }
    const std::string archive = download_test::makeZip({{"big.bin", content, false}});
    download_test::UpdateServer updates;
    updates.serve("/files/big.bin.zip", {download_test::zipResponse(archive)});
    // The process id keeps benchmarks running at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("orv-download-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string logFile = (folder / "download-bench.log").string();
    Poco::Logger::root().setChannel(Poco::AutoPtr<Poco::FileChannel>(new Poco::FileChannel(logFile)));
    const std::string url = updates.url("/files/big.bin.zip");
    std::printf("archive: %zu bytes at %s\n", archive.size(), url.c_str());

    orv::updater_components::UpdateFileDownloader downloader(*updates.client);
    const auto ours = [&] {
        // Removed before the clock starts, so that a file left by the previous round can't pass
        // the size check below.
        std::filesystem::remove(folder / "big.bin");
        auto file = std::make_shared<holvex::updater_shared::UpdatableFile>();
        file->path = "big.bin";
        file->resource = "big.bin.zip";
        file->size = content.size();
        // One of the three callbacks has to settle this, and only once: get() waits without a
        // limit, and a second set_value throws.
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
    const auto raw = [&] {
        std::filesystem::remove(folder / "curl.zip");
        const auto start = Clock::now();
        // The time includes starting the curl process. With --fail an HTTP error gives a nonzero
        // exit code instead of a saved error page.
        const auto result = testing_support::runProgram(
            "/usr/bin/curl", {"-sS", "--fail", "-o", (folder / "curl.zip").string(), "--cacert",
                              updates.server.trustStorePath(), url});
        const auto elapsed = testing_support::since(start);
        // Curl leaves the zip packed, so its size is held against the archive and not the content.
        if (result.exitCode != 0 || std::filesystem::file_size(folder / "curl.zip") != archive.size()) {
            throw std::runtime_error("curl failed: " + result.err);
        }
        return elapsed;
    };
    const auto result = testing_support::runPaired("download", runs, ours, raw);
    testing_support::printPaired(result, "downloader (fetch, unpack, write)", "curl (fetch, write)");
    const std::string target = testing_support::targetLine(fmt::format("{} MiB download", megabytes),
                                                           result.ratioMedian, 1.1, result.failure);
    if (result.failure.empty()) {
        std::filesystem::remove_all(folder);
    } else {
        std::printf("the downloader's log is kept in %s\n", logFile.c_str());
    }
    std::printf("\n%s\n", target.c_str());
    return 0;
}
