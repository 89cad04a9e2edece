// The environment tests' shared support (environment/tests/EnvironmentTestSupport.h).

#include "testing/FileContents.h"

#include "environment/tests/EnvironmentTestSupport.h"

#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <fstream>
#include <map>
#include <memory>

namespace environment_test {

namespace {

/// In-process tests see a machine without environment.json: production, no overrides, whatever the
/// host holds.
class EmptyMachineEnvironment : public ::testing::Environment {
public:
    void SetUp() override { root_ = std::make_unique<testing_support::TemporaryMachineRoot>(); }
    void TearDown() override { root_.reset(); }

private:
    std::unique_ptr<testing_support::TemporaryMachineRoot> root_;
};

[[maybe_unused]] ::testing::Environment* const emptyMachine =
    ::testing::AddGlobalTestEnvironment(new EmptyMachineEnvironment);

using testing_support::writeFile;

} // namespace

MachineFixture::MachineFixture()
{
    std::filesystem::create_directories(clientDataFolder());
}

std::string MachineFixture::clientDataFolder() const
{
    return (root() / "ProgramData" / "QuvCorp" / "Holvex").string();
}

std::string MachineFixture::writeClientFile(const std::string& name, const std::string& content) const
{
    const std::filesystem::path path = std::filesystem::path(clientDataFolder()) / name;
    writeFile(path, content);
    return path.string();
}

std::string MachineFixture::writeRootFile(const std::string& name, const std::string& content) const
{
    const std::filesystem::path path = root() / name;
    writeFile(path, content);
    return path.string();
}

ProbeOutput runProbe(const std::filesystem::path& root, const std::vector<std::string>& arguments)
{
    Poco::Pipe output;
    Poco::Process::Env environment{{"ORV_SYSTEM_ROOT", root.string()}};
    Poco::ProcessHandle process =
        Poco::Process::launch(ORV_ENVIRONMENT_PROBE, arguments, root.string(), nullptr, &output, nullptr, environment);
    Poco::PipeInputStream stream(output);
    ProbeOutput result;
    for (std::string line; std::getline(stream, line);) {
        (line.rfind("log ", 0) == 0 ? result.logs : result.values).push_back(line);
    }
    result.exitCode = process.wait();
    return result;
}

std::string probeValue(const ProbeOutput& output, const std::string& name)
{
    const std::string prefix = name + ": ";
    for (const std::string& line : output.values) {
        if (line.rfind(prefix, 0) == 0) {
            return line.substr(prefix.size());
        }
    }
    ADD_FAILURE() << "the probe printed no value for " << name;
    return {};
}

::testing::AssertionResult linesMatch(const std::vector<std::string>& actual, const std::vector<std::string>& expected)
{
    bool same = actual.size() == expected.size();
    for (std::size_t index = 0; same && index < actual.size(); ++index) {
        const std::string& wanted = expected[index];
        if (!wanted.empty() && wanted.back() == '*') {
            same = actual[index].rfind(wanted.substr(0, wanted.size() - 1), 0) == 0;
        } else {
            same = actual[index] == wanted;
        }
    }
    if (same) {
        return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure() << "expected:\n";
    for (const std::string& line : expected) {
        failure << "  " << line << '\n';
    }
    failure << "actual:\n";
    for (const std::string& line : actual) {
        failure << "  " << line << '\n';
    }
    return failure;
}

std::vector<std::string> logLines(const testing_support::LogCapture& capture)
{
    static const std::map<int, const char*> levels{
        {Poco::Message::PRIO_FATAL, "fatal"},     {Poco::Message::PRIO_CRITICAL, "critical"},
        {Poco::Message::PRIO_ERROR, "error"},     {Poco::Message::PRIO_WARNING, "warning"},
        {Poco::Message::PRIO_NOTICE, "notice"},   {Poco::Message::PRIO_INFORMATION, "information"},
        {Poco::Message::PRIO_DEBUG, "debug"},     {Poco::Message::PRIO_TRACE, "trace"},
    };
    std::vector<std::string> lines;
    for (const auto& line : capture.lines()) {
        std::string text = line.text;
        if (const auto end = text.find("]: "); text.rfind("[TID ", 0) == 0 && end != std::string::npos) {
            text.erase(0, end + 3);
        }
        lines.push_back("log " + line.logger + " " + levels.at(line.priority) + ": " + text);
    }
    return lines;
}

std::string withPath(std::string text, const std::string& path)
{
    const std::string marker = "{path}";
    for (auto position = text.find(marker); position != std::string::npos; position = text.find(marker, position)) {
        text.replace(position, marker.size(), path);
        position += path.size();
    }
    return text;
}

} // namespace environment_test
