// Times the component file downloader fetching one large one-entry zip from a loopback HTTPS server
// (request, download, unpack, write) next to curl fetching the same URL into a file, and prints
// both and their ratio. Usage: orv-download-bench [megabytes] [runs]

#include "updater/app/UpdateFileDownloader.h"

#include "testing/ToolRunner.h"
#include "updater/app/tests/DownloadTestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;

// The default period of duration<double> is one second, so fractions survive: 1500 ms becomes 1.5.
double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

} // namespace

// Each run times the downloader first and curl second, and the best time of each goes into the
// ratio. A failed or wrongly sized result from either one ends the program with 1, so the summary
// is printed just when all the runs succeeded.
int main(int argc, char** argv)
{
    // A write to a connection the peer has closed then returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 50;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 3;

    // Random bytes, stored: the archive is as large as the file, as with compressed executables.
    std::string content(megabytes << 20, '\0');
    // The fixed seed gives the same bytes for the same size on each start, so figures from
    // separate starts compare.
    std::mt19937_64 random(42);
    // Whole megabytes divide by 8, so no tail stays zero: 50 gives 52,428,800 bytes, filled in
    // 6,553,600 steps.
    for (std::size_t index = 0; index + 8 <= content.size(); index += 8) {
        const std::uint64_t value = random();
        std::memcpy(content.data() + index, &value, 8);
    }
    const std::string archive = download_test::makeZip({{"big.bin", content, false}});
    download_test::UpdateServer updates;
    updates.serve("/files/big.bin.zip", {download_test::zipResponse(archive)});
    // The process id keeps two benches running at once out of each other's files.
    const auto folder = std::filesystem::temp_directory_path() / ("orv-download-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string url = updates.url("/files/big.bin.zip");
    std::printf("archive: %zu bytes at %s\n", archive.size(), url.c_str());

    orv::updater_components::UpdateFileDownloader downloader(*updates.client);
    // Larger than a real run's time, so the first run replaces it.
    double bestDownloader = 1e9;
    double bestCurl = 1e9;
    for (int run = 0; run < runs; ++run) {
        auto file = std::make_shared<holvex::updater_shared::UpdatableFile>();
        file->path = "big.bin";
        file->resource = "big.bin.zip";
        file->size = archive.size();
        // A promise takes one value, so each run needs its own. The three callbacks turn the end
        // of the download into true or false.
        std::promise<bool> outcome;
        const auto start = Clock::now();
        downloader.downloadFile(
            updates.url("/files"), folder.string(), file, 0, [&](const auto&) { outcome.set_value(true); },
            [&](const auto&) { outcome.set_value(false); }, [&](const auto&) { outcome.set_value(false); });
        // Blocks until a callback has answered. The clock is read after that, so the time covers
        // the whole download, not just the call that starts it.
        const bool succeeded = outcome.get_future().get();
        const double elapsed = seconds(Clock::now() - start);
        if (!succeeded || std::filesystem::file_size(folder / "big.bin") != content.size()) {
            std::fprintf(stderr, "the downloader failed\n");
            return 1;
        }
        bestDownloader = std::min(bestDownloader, elapsed);

        const auto curlStart = Clock::now();
        // With --fail an HTTP error becomes a non-zero exit code instead of a saved error page,
        // and --cacert makes curl accept the test server's certificate.
        const auto result = testing_support::runProgram(
            "/usr/bin/curl", {"-sS", "--fail", "-o", (folder / "curl.zip").string(), "--cacert",
                              updates.server.trustStorePath(), url});
        // Includes starting the curl process, which the downloader's time has no counterpart for.
        const double curlElapsed = seconds(Clock::now() - curlStart);
        // Curl leaves the zip packed, so its file is compared with the archive's size and not the
        // content's.
        if (result.exitCode != 0 || std::filesystem::file_size(folder / "curl.zip") != archive.size()) {
            std::fprintf(stderr, "curl failed: %s\n", result.err.c_str());
            return 1;
        }
        bestCurl = std::min(bestCurl, curlElapsed);
        std::printf("run %d: downloader %.3f s, curl %.3f s\n", run + 1, elapsed, curlElapsed);
    }
    {
        // Built by hand to call the unpacking step directly on the archive in memory, which leaves
        // the network out of this time.
        orv::updater_components::internals::FileDownloadContext context{holvex::http::parseUrl(url), folder.string(),
                                                                         nullptr, 0};
        context.file = std::make_shared<holvex::updater_shared::UpdatableFile>();
        context.file->path = "big.bin";
        context.file->size = content.size();
        const auto start = Clock::now();
        orv::updater_components::internals::unpackDownloadedFile(context, archive);
        std::printf("unpack and write alone (archive in memory): %.3f s\n", seconds(Clock::now() - start));
    }
    // Both rates below divide this same archive size, so they differ by time alone.
    const double mebibytes = static_cast<double>(archive.size()) / (1 << 20);
    std::printf("best downloader (fetch, unpack, write): %.3f s, %.1f MiB/s\n", bestDownloader,
                mebibytes / bestDownloader);
    std::printf("best curl (fetch, write):               %.3f s, %.1f MiB/s\n", bestCurl, mebibytes / bestCurl);
    // Above 1 the downloader is slower: 0.60 s against 0.50 s prints 1.20.
    std::printf("ratio downloader / curl: %.2f\n", bestDownloader / bestCurl);
    std::filesystem::remove_all(folder);
    return 0;
}
