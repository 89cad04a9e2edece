// oslayer/StackTrace.h: stack capture and the names and lines of its frames.

#include "oslayer/StackTrace.h"
#include "oslayer/seeds/ProcessSeeds.h"

#include "testing/TemporaryMachineRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace oslayer;

// Functions whose frames the tests look for: never inlined, exported by the test executable.
namespace stack_trace_test {

constexpr int captureLine = __LINE__ + 3;
__attribute__((noinline)) std::uint16_t captureHere(std::uint32_t skip, std::uint32_t count, void** frames)
{
    const std::uint16_t captured = captureStackBackTrace(skip, count, frames);
    asm volatile("" ::: "memory"); // keeps the call above from becoming a tail call
    return captured;
}

__attribute__((noinline)) std::uint16_t callCaptureHere(std::uint32_t skip, std::uint32_t count, void** frames)
{
    const std::uint16_t captured = captureHere(skip, count, frames);
    asm volatile("" ::: "memory");
    return captured;
}

} // namespace stack_trace_test

namespace {

// Internal linkage: absent from the exported symbols, found in the executable's own symbol table.
__attribute__((noinline)) std::uint16_t captureInHiddenFunction(void** frames)
{
    const std::uint16_t captured = captureStackBackTrace(0, 1, frames);
    asm volatile("" ::: "memory");
    return captured;
}

class StackTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        stack_trace_test_controls::reset();
        setSymbolOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES);
        ASSERT_TRUE(initialiseSymbolHandler());
    }
    void TearDown() override
    {
        stack_trace_test_controls::reset();
        EXPECT_TRUE(cleanUpSymbolHandler());
    }

    static std::string nameOf(const void* address)
    {
        std::string name;
        EXPECT_TRUE(symbolFromAddress(address, name)) << "last error " << getLastError();
        return name;
    }
};

} // namespace

TEST_F(StackTraceTest, SkipCountsFramesOfTheCaller)
{
    struct Case {
        std::uint32_t skip;
        const char* innermost;
    };
    for (const Case& c : {Case{0, "stack_trace_test::captureHere(unsigned int, unsigned int, void**)"},
                          Case{1, "stack_trace_test::callCaptureHere(unsigned int, unsigned int, void**)"}}) {
        SCOPED_TRACE(c.skip);
        std::array<void*, 8> frames{};
        ASSERT_EQ(stack_trace_test::callCaptureHere(c.skip, frames.size(), frames.data()), frames.size());
        EXPECT_EQ(nameOf(frames[0]), c.innermost);
    }
}

TEST_F(StackTraceTest, CaptureStaysWithinTheAskedCount)
{
    std::array<void*, 4> frames{};
    const auto sentinel = reinterpret_cast<void*>(0x5a5a);
    frames.fill(sentinel);
    EXPECT_EQ(stack_trace_test::callCaptureHere(0, 2, frames.data()), 2u);
    EXPECT_NE(frames[1], sentinel);
    EXPECT_EQ(frames[2], sentinel);
    EXPECT_EQ(frames[3], sentinel);

    EXPECT_EQ(captureStackBackTrace(0, 0, frames.data()), 0u);
    EXPECT_EQ(captureStackBackTrace(0, 4, nullptr), 0u);
    EXPECT_EQ(captureStackBackTrace(400, 4, frames.data()), 0u); // deeper than the stack
}

TEST_F(StackTraceTest, NamesAndLinesFollowTheSymbolOptions)
{
    std::array<void*, 1> frames{};
    ASSERT_EQ(stack_trace_test::captureHere(0, 1, frames.data()), 1u);

    SourceLine line;
    ASSERT_TRUE(lineFromAddress(frames[0], line));
    EXPECT_THAT(line.fileName, ::testing::EndsWith("oslayer/tests/StackTraceTest.cpp"));
    EXPECT_EQ(line.lineNumber, static_cast<std::uint32_t>(stack_trace_test::captureLine));

    setSymbolOptions(0);
    EXPECT_EQ(nameOf(frames[0]), "_ZN16stack_trace_test11captureHereEjjPPv");
    EXPECT_FALSE(lineFromAddress(frames[0], line));
    EXPECT_EQ(getLastError(), ERROR_NOT_FOUND);
}

TEST_F(StackTraceTest, FunctionsWithoutExportedSymbolAreNamedFromTheSymbolTable)
{
    std::array<void*, 1> frames{};
    ASSERT_EQ(captureInHiddenFunction(frames.data()), 1u);
    EXPECT_EQ(nameOf(frames[0]), "(anonymous namespace)::captureInHiddenFunction(void**)");
}

TEST_F(StackTraceTest, LookupFailures)
{
    std::array<void*, 1> frames{};
    ASSERT_EQ(stack_trace_test::captureHere(0, 1, frames.data()), 1u);
    std::string name = "unchanged";
    SourceLine line;

    // An address outside every module.
    EXPECT_FALSE(symbolFromAddress(reinterpret_cast<void*>(0x10), name));
    EXPECT_EQ(getLastError(), ERROR_NOT_FOUND);

    stack_trace_test_controls::setSymbolsAvailable(false);
    EXPECT_FALSE(symbolFromAddress(frames[0], name));
    EXPECT_EQ(getLastError(), ERROR_NOT_FOUND);
    EXPECT_FALSE(lineFromAddress(frames[0], line));
    EXPECT_EQ(name, "unchanged");
    stack_trace_test_controls::setSymbolsAvailable(true);

    // Without an initialised handler nothing is looked up.
    ASSERT_TRUE(cleanUpSymbolHandler());
    EXPECT_FALSE(symbolFromAddress(frames[0], name));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(lineFromAddress(frames[0], line));
    EXPECT_FALSE(cleanUpSymbolHandler());
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    ASSERT_TRUE(initialiseSymbolHandler()); // for TearDown
}

TEST_F(StackTraceTest, InjectedHandlerFailures)
{
    stack_trace_test_controls::setInitialiseFailure(ERROR_ACCESS_DENIED);
    setLastError(ERROR_SUCCESS);
    EXPECT_FALSE(initialiseSymbolHandler());
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);

    stack_trace_test_controls::setCleanUpFailure(ERROR_INVALID_DATA);
    EXPECT_FALSE(cleanUpSymbolHandler());
    EXPECT_EQ(getLastError(), ERROR_INVALID_DATA);

    stack_trace_test_controls::reset();
    EXPECT_TRUE(initialiseSymbolHandler());
    EXPECT_TRUE(cleanUpSymbolHandler());

    // Seeded on the machine, for every process that runs on it, until the seed is taken back.
    {
        const testing_support::TemporaryMachineRoot root;
        seedMachineFailure("initialiseSymbolHandler", ERROR_NOT_ENOUGH_MEMORY);
        setLastError(ERROR_SUCCESS);
        EXPECT_FALSE(initialiseSymbolHandler());
        EXPECT_EQ(getLastError(), ERROR_NOT_ENOUGH_MEMORY);
        seedMachineFailure("initialiseSymbolHandler", 0);
        EXPECT_TRUE(initialiseSymbolHandler());
        EXPECT_TRUE(cleanUpSymbolHandler());
    }
}

namespace {

// Ends a test's own process: "ok" and 0 without faults, else the faults and 1.
[[noreturn]] void exitReporting(const std::string& faults)
{
    std::fputs(faults.empty() ? "ok" : faults.c_str(), stderr);
    std::exit(faults.empty() ? 0 : 1);
}

std::atomic<int> modulesRead{0};
std::atomic<bool> loadedWhileReading{false};
void* unloadable = nullptr;

// On the loading thread, before it reads its first module: another thread loads a module that is
// not loaded yet and unloads one that was listed, waited for 30 seconds at most (a dlopen or
// dlclose that needs the loader's lock never ends while the lock is held here).
void loadAModuleBeside()
{
    if (modulesRead.fetch_add(1) != 0)
        return;
    std::promise<bool> opened;
    std::future<bool> outcome = opened.get_future();
    std::thread([opened = std::move(opened)]() mutable {
        const bool loaded = ::dlopen(ORV_LOADABLE_MODULE, RTLD_NOW | RTLD_LOCAL) != nullptr;
        opened.set_value(loaded && ::dlclose(unloadable) == 0);
    }).detach();
    loadedWhileReading = outcome.wait_for(std::chrono::seconds(30)) == std::future_status::ready && outcome.get();
}

// In a process of its own: loads the symbols while a module is loaded and another unloaded beside
// them, then looks a line up; exits 0 when all of that worked.
[[noreturn]] void loadSymbolsWhileAModuleLoads()
{
    // Listed with the others, gone before the loader reads it.
    unloadable = ::dlopen(ORV_UNLOADABLE_MODULE, RTLD_NOW | RTLD_LOCAL);
    stack_trace_test_controls::setModuleReadHook(loadAModuleBeside);
    setSymbolOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES);
    initialiseSymbolHandler();
    std::array<void*, 1> frames{};
    stack_trace_test::captureHere(0, 1, frames.data());
    // The first lookup reads every module's symbols.
    SourceLine line;
    const bool found = lineFromAddress(frames[0], line);
    std::string faults;
    if (modulesRead.load() == 0)
        faults += " the symbols were read without the program's module walk";
    else if (!loadedWhileReading.load())
        faults += " a module could not be loaded or unloaded while the symbols were read";
    if (!found || line.lineNumber != static_cast<std::uint32_t>(stack_trace_test::captureLine))
        faults += " wrong line " + std::to_string(line.lineNumber);
    exitReporting(faults);
}

} // namespace

TEST(StackTraceLoadTest, ModulesLoadWhileTheSymbolsAreRead)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(loadSymbolsWhileAModuleLoads(), ::testing::ExitedWithCode(0), "^ok$");
}
