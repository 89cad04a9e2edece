/*
 * Measures processor seconds through getrusage, and system calls by running strace, either over a
 * program it starts or attached to this process. For counts, strace writes its table to a scratch
 * file, which readSummary parses once strace has ended; traceProgramToFiles leaves its files to
 * the caller instead. An attached run keeps a fixed order: start strace, wait until the kernel
 * names it as the tracer, run the body, interrupt strace, wait for its end, read the table.
 */
#include "testing/ProcessCosts.h"

#include "testing/FileContents.h"
#include "testing/TemporaryDirectory.h"
#include "testing/ToolRunner.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

namespace fs = std::filesystem;

// The microseconds are summed without a carry: 0.7 s of user and 0.6 s of system time give 0 whole
// seconds plus 1300000 microseconds, which is 1.3.
double seconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ",") + name;
    }
    return text;
}

/// Reads an `strace -c` summary: per line the calls column and the system call's name, the table's
/// rules and heading skipped.
SystemCallSummary readSummary(const fs::path& file)
{
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error("strace left no summary in " + file.string());
    }
    SystemCallSummary summary;
    std::string line;
    bool sawTotal = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) {
            fields.push_back(word);
        }
        // "% time seconds usecs/call calls [errors] syscall"
        if (fields.size() < 5 || fields.front() == "%" || fields.front().front() == '-') {
            continue;
        }
        // A system call's line has five fields, or six when some of its calls failed; the count is
        // the fourth in both and the name the last: "40.00 0.000080 10 8 2 openat" gives 8 for
        // openat.
        const long calls = std::stol(fields[3]);
        if (fields.back() == "total") {
            summary.total = calls;
            sawTotal = true;
        } else {
            summary.calls[fields.back()] += calls;
        }
    }
    if (!sawTotal) {
        // No call of those counted at all.
        summary.total = 0;
    }
    return summary;
}

/// Whether the task (a thread of this process, by its folder in /proc/self/task) is traced by the tracer.
bool taskTracedBy(const fs::path& task, pid_t tracer)
{
    std::ifstream status(task / "status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0) {
            // The prefix is 10 characters long, and stol skips the blank space after it. An
            // untraced task reads 0, which is no tracer's id; a thread that has ended has no file
            // to read and counts as untraced.
            return std::stol(line.substr(10)) == tracer;
        }
    }
    return false;
}

bool everyThreadTracedBy(pid_t tracer)
{
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        if (!taskTracedBy(task.path(), tracer)) {
            return false;
        }
    }
    // When the folder cannot be listed the loop runs over nothing, and without this check that
    // would pass for every thread being traced.
    return !error;
}

bool threadTracedBy(pid_t thread, pid_t tracer)
{
    return taskTracedBy(fs::path("/proc/self/task") / std::to_string(thread), tracer);
}

} // namespace

double processorSecondsOfThisProcess()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds(usage);
}

double processorSecondsOfChildren()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return seconds(usage);
}

const std::vector<std::string>& syncSystemCalls()
{
    static const std::vector<std::string> names{"fsync", "fdatasync", "sync", "syncfs", "sync_file_range"};
    return names;
}

long SystemCallSummary::count(const std::string& name) const
{
    const auto found = calls.find(name);
    // A name without a line in the summary counts as 0, and looking it up adds no entry.
    return found == calls.end() ? 0 : found->second;
}

long SystemCallSummary::count(const std::vector<std::string>& names) const
{
    long sum = 0;
    for (const std::string& name : names) {
        sum += count(name);
    }
    return sum;
}

SystemCallSummary traceProgram(const std::string& program, const std::vector<std::string>& arguments,
                               int& exitStatus, const std::vector<std::string>& only)
{
    const TemporaryDirectory scratch("orv-strace");
    const std::string summary = scratch.file("summary");
    std::vector<std::string> words{"-f", "-c", "-o", summary};
    if (!only.empty()) {
        words.insert(words.end(), {"-e", "trace=" + joined(only)});
    }
    // Ends strace's own options, so that a dash at the start of the program's name is not read as
    // one of them.
    words.push_back("--");
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    const ToolResult run = runProgram("/usr/bin/strace", words);
    // strace ends with the exit status of the program it ran; it is handed out before readSummary,
    // which may throw.
    exitStatus = run.exitCode;
    return readSummary(summary);
}

int traceProgramToFiles(const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& prefix)
{
    // -ff with -o gives each process a file of its own, -y adds the path to descriptor numbers,
    // and -s 200 cuts printed strings at 200 bytes.
    std::vector<std::string> words{"-ff", "-tt", "-y", "-s", "200", "-o", prefix, "--", program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return runProgram("/usr/bin/strace", words).exitCode;
}

namespace {

/// traceThisProcess, or with `wholeProcess` false the calling thread alone.
SystemCallSummary traceWhileRunning(const std::function<void()>& body, const std::vector<std::string>& only,
                                    bool wholeProcess)
{
    const TemporaryDirectory scratch("orv-strace");
    const std::string summary = scratch.file("summary");
    const std::string errors = scratch.file("errors");
    const pid_t thread = ::gettid();
    // The process id together with -f attaches to the threads that exist and follows new ones; a
    // thread id without -f attaches to that thread alone.
    std::vector<std::string> arguments{"-c", "-o", summary, "-e", "trace=" + joined(only), "-p",
                                       std::to_string(wholeProcess ? ::getpid() : thread)};
    if (wholeProcess) {
        arguments.insert(arguments.begin(), "-f");
    }
    const pid_t tracer = spawnRedirected("/usr/bin/strace", arguments, "/dev/null", "/dev/null", errors);
    if (tracer < 0) {
        throw std::runtime_error("strace could not start");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    // The body must not start before strace is attached, or its first calls would go uncounted.
    // The wait also ends, with an exception, when strace has ended by itself or 30 s have passed.
    while (wholeProcess ? !everyThreadTracedBy(tracer) : !threadTracedBy(thread, tracer)) {
        if (::waitpid(tracer, &status, WNOHANG) == tracer || std::chrono::steady_clock::now() > deadline) {
            ::kill(tracer, SIGKILL);
            ::waitpid(tracer, &status, 0);
            throw std::runtime_error("strace could not attach: " + readFile(errors));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    try {
        body();
    } catch (...) {
        ::kill(tracer, SIGINT);
        ::waitpid(tracer, &status, 0);
        // strace is stopped and reaped on this path too, so that it does not stay attached to this
        // process after the call.
        throw;
    }
    // strace detaches on an interrupt and writes its summary then.
    ::kill(tracer, SIGINT);
    ::waitpid(tracer, &status, 0);
    return readSummary(summary);
}

} // namespace

SystemCallSummary traceThisProcess(const std::function<void()>& body, const std::vector<std::string>& only)
{
    return traceWhileRunning(body, only, true);
}

SystemCallSummary traceThisThread(const std::function<void()>& body, const std::vector<std::string>& only)
{
    return traceWhileRunning(body, only, false);
}

} // namespace testing_support
