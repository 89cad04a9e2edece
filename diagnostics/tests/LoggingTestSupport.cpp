// The logging tests' shared support (diagnostics/tests/LoggingTestSupport.h) and their machine.

#include "diagnostics/tests/LoggingTestSupport.h"

#include "environment/Environment.h"
#include "testing/TemporaryMachineRoot.h"

#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <sstream>

namespace logging_test {

namespace {

void writeEnvironmentFile(const std::filesystem::path& root, const std::string& content)
{
    testing_support::writeFile(root / "ProgramData" / "QuvCorp" / "Holvex" / "environment.json", content);
}

/// The environment type is read once per process, so the in-process tests get their machine
/// before the first test runs, and it is read there and then: a test with a machine of its own
/// that ran first would otherwise have the process read it from that machine.
class DevelopmentMachineEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        root_ = std::make_unique<testing_support::TemporaryMachineRoot>();
        writeEnvironmentFile(root_->path(), inProcessEnvironmentJson);
        holvex::environment::environmentType();
    }
    void TearDown() override { root_.reset(); }

private:
    std::unique_ptr<testing_support::TemporaryMachineRoot> root_;
};

[[maybe_unused]] ::testing::Environment* const developmentMachine =
    ::testing::AddGlobalTestEnvironment(new DevelopmentMachineEnvironment);

} // namespace

ProbeRun runProbe(const std::vector<std::string>& arguments, const std::string& workingFolder,
                  const std::string& environmentJson)
{
    testing_support::TemporaryMachineRoot root;
    if (!environmentJson.empty()) {
        writeEnvironmentFile(root.path(), environmentJson);
    }
    Poco::Pipe output;
    Poco::Pipe error;
    Poco::Process::Env environment{{"ORV_SYSTEM_ROOT", root.path().string()}};
    Poco::ProcessHandle process =
        Poco::Process::launch(ORV_LOGGING_PROBE, arguments, workingFolder, nullptr, &output, &error, environment);
    Poco::PipeInputStream errorStream(error);
    // Both pipes are drained at once, so a full one cannot stall the probe.
    std::future<std::string> errorText = std::async(std::launch::async, [&errorStream] {
        std::string text;
        Poco::StreamCopier::copyToString(errorStream, text);
        return text;
    });
    Poco::PipeInputStream outputStream(output);
    ProbeRun run;
    Poco::StreamCopier::copyToString(outputStream, run.standardOutput);
    run.standardError = errorText.get();
    run.exitCode = process.wait();
    return run;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        result.push_back(line);
    }
    return result;
}

} // namespace logging_test
