#pragma once
// Runs orv-oslayer, or another program of the build, in a process of its own, as shell checks do,
// and collects what it wrote.

#include "testing/FileContents.h"
#include "testing/Polling.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryDirectory.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

struct ToolResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

/// The tool of this build: ORV_OSLAYER_TOOL when compiled in or set in the environment, else
/// oslayer/orv-oslayer beside the folder of the running test executable.
inline std::filesystem::path toolPath()
{
#ifdef ORV_OSLAYER_TOOL
    return ORV_OSLAYER_TOOL;
#else
    if (const char* configured = std::getenv("ORV_OSLAYER_TOOL")) {
        return configured;
    }
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "oslayer" / "orv-oslayer";
#endif
}

/// Starts the program with the arguments, its standard input read from inPath and its output and
/// errors written to outPath and errPath (both made anew); the child's id, or -1 when it cannot start.
inline pid_t spawnRedirected(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& inPath, const std::string& outPath, const std::string& errPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawnError = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawnError == 0 ? child : -1;
}

/// Runs the program with the arguments (the machine root comes from the environment) and the text
/// on its standard input, and collects what it wrote.
inline ToolResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& input = {})
{
    const TemporaryDirectory scratch("orv-tool");
    writeFile(scratch.file("in"), input);
    const pid_t child = spawnRedirected(program, arguments, scratch.file("in"), scratch.file("out"), scratch.file("err"));
    if (child < 0) {
        throw std::runtime_error("cannot start " + program);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    ToolResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(scratch.file("out"));
    result.err = readFile(scratch.file("err"));
    return result;
}

struct ChildTestRun {
    bool ended = false;  ///< within the time allowed; a child that did not is killed
    bool passed = false; ///< exited with 0 after its one test passed
    std::string output;  ///< its output and errors
};

/// Runs one test of this test program (a disabled one, so that only such a run runs it) in a
/// process of its own with the library preloaded, as a fault library is.
inline ChildTestRun runChildTest(const std::string& test, const std::string& preload,
                                 std::chrono::seconds allowed = std::chrono::seconds(60))
{
    const TemporaryDirectory scratch("orv-child-test");
    pid_t child = -1;
    {
        const ScopedVariable library("LD_PRELOAD", preload.c_str());
        child = spawnRedirected("/proc/self/exe", {"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"},
                                "/dev/null", scratch.file("out"), scratch.file("err"));
    }
    ChildTestRun run;
    if (child < 0) {
        run.output = "the child test could not start";
        return run;
    }
    int status = 0;
    run.ended = waitUntil([&] { return ::waitpid(child, &status, WNOHANG) != 0; }, allowed);
    if (!run.ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    run.output = readFile(scratch.file("out")) + readFile(scratch.file("err"));
    run.passed = run.ended && WIFEXITED(status) && WEXITSTATUS(status) == 0
        && run.output.find("[  PASSED  ] 1 test.") != std::string::npos;
    return run;
}

/// Runs orv-oslayer with the arguments and the text on its standard input.
inline ToolResult runTool(const std::vector<std::string>& arguments, const std::string& input = {})
{
    return runProgram(toolPath().string(), arguments, input);
}

} // namespace testing_support
