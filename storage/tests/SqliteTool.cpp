// The storage tests' shared support (storage/tests/SqliteTool.h) and their machine.

#include "storage/tests/SqliteTool.h"

#include "logging/LoggingState.h"
#include "oslayer/machine/MachineRoot.h"
#include "storage/DatabaseSession.h"
#include "storage/DatabaseStream.h"
#include "testing/FileContents.h"
#include "testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <Poco/StreamCopier.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace storage_tests {

namespace {

// The process's machine root, made before main so that every cached folder is computed under it.
struct ProcessMachine {
    ProcessMachine()
    {
        ::setenv(oslayer::machineRootVariable, folder.path().c_str(), 1);
        holvex::logging::loggingState().channels = {{6, "Database"}};
    }
    testing_support::TemporaryDirectory folder{"orv-storage"};
};

ProcessMachine& processMachine()
{
    static ProcessMachine machine;
    return machine;
}

const bool machineMade = (processMachine(), true);

} // namespace

const std::string& machineRoot()
{
    return processMachine().folder.path();
}

ToolResult collectResult(const Poco::ProcessHandle& process, Poco::Pipe& output, Poco::Pipe& errors)
{
    ToolResult result;
    Poco::PipeInputStream outputReader(output);
    Poco::StreamCopier::copyToString(outputReader, result.output);
    Poco::PipeInputStream errorReader(errors);
    Poco::StreamCopier::copyToString(errorReader, result.errors);
    result.exitCode = process.wait();
    return result;
}

ToolResult runSqlite(const std::string& databasePath, const std::string& sql)
{
    Poco::Pipe input;
    Poco::Pipe output;
    Poco::Pipe errors;
    Poco::ProcessHandle process =
        Poco::Process::launch(ORV_SQLITE3_PROGRAM, {"-bail", "-batch", databasePath}, &input, &output, &errors);
    {
        Poco::PipeOutputStream writer(input);
        writer << sql << "\n";
        writer.close();
    }
    return collectResult(process, output, errors);
}

std::string querySqlite(const std::string& databasePath, const std::string& sql)
{
    const ToolResult result = runSqlite(databasePath, sql);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    std::string text = result.output;
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

std::string sqlScript(const std::string& fileName)
{
    const std::filesystem::path file = std::filesystem::path(ORV_TEST_SQL_FOLDER) / fileName;
    if (!std::filesystem::is_regular_file(file)) {
        throw std::runtime_error("Missing SQL script " + fileName);
    }
    return testing_support::readFile(file);
}

void createClientDatabase(const std::string& databasePath, bool withFixture)
{
    // One transaction without syncing: the scripts run in a few milliseconds.
    std::string sql = "PRAGMA synchronous = OFF;\nBEGIN;\n" + sqlScript("holvex-2.0-schema.sql");
    if (withFixture) {
        sql += sqlScript("holvex-2.0-fixture.sql");
    }
    sql += "COMMIT;\n";
    const ToolResult result = runSqlite(databasePath, sql);
    if (result.exitCode != 0) {
        throw std::runtime_error("Creating the database failed: " + result.errors);
    }
}

HeldTransaction::HeldTransaction(const std::string& databasePath, const std::string& beginStatements)
{
    process_ = std::make_unique<Poco::ProcessHandle>(
        Poco::Process::launch(ORV_SQLITE3_PROGRAM, {"-bail", "-batch", databasePath}, &input_, &output_, nullptr));
    writer_ = std::make_unique<Poco::PipeOutputStream>(input_);
    *writer_ << beginStatements << "\nSELECT 'held';\n" << std::flush;
    // The statements may print rows first (a read that takes the shared lock).
    Poco::PipeInputStream reader(output_);
    std::string line;
    while (std::getline(reader, line) && line != "held") {
    }
    if (line != "held") {
        release();
        throw std::runtime_error("The sqlite3 tool could not take the transaction");
    }
}

HeldTransaction::~HeldTransaction()
{
    try {
        release();
    } catch (...) {
    }
}

void HeldTransaction::release(const std::string& ending)
{
    if (released_) {
        return;
    }
    released_ = true;
    *writer_ << ending << ";\n.quit\n" << std::flush;
    writer_->close();
    process_->wait();
}

void HeldTransaction::kill()
{
    if (released_) {
        return;
    }
    released_ = true;
    Poco::Process::kill(*process_);
    process_->wait();
    writer_->close();
}

bool RecordingReporter::shouldSendSqliteProblemReport(const std::string& sessionName, const std::exception&) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("gate " + sessionName);
    return gateAnswer_;
}

void RecordingReporter::sendDatabaseSessionAccessError(const std::string& sessionName, const std::string& operation,
                                                       const std::string& error) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("access " + sessionName + " " + operation + ": " + error);
}

void RecordingReporter::sendDatabaseSessionFinalisationFailed(const std::string& sessionName,
                                                              const std::string& error) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("finalisation " + sessionName + ": " + error);
}

std::vector<std::string> RecordingReporter::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

InstalledReporter::InstalledReporter(bool gateAnswer)
    : reporter_(std::make_shared<RecordingReporter>(gateAnswer)),
      previous_(holvex::sql_fundamentals::databaseFailureReporter())
{
    holvex::sql_fundamentals::setDatabaseFailureReporter(reporter_);
}

InstalledReporter::~InstalledReporter()
{
    holvex::sql_fundamentals::setDatabaseFailureReporter(previous_);
}

RecordedPauses::RecordedPauses()
    : mutex_(std::make_shared<std::mutex>()), pauses_(std::make_shared<std::vector<std::chrono::milliseconds>>())
{
    holvex::sql_fundamentals::internals::setSleeper([mutex = mutex_, pauses = pauses_](std::chrono::milliseconds pause) {
        std::lock_guard<std::mutex> lock(*mutex);
        pauses->push_back(pause);
    });
}

RecordedPauses::RecordedPauses(float draw) : RecordedPauses()
{
    holvex::sql_fundamentals::internals::setPauseDraw([draw] { return draw; });
}

RecordedPauses::~RecordedPauses()
{
    holvex::sql_fundamentals::internals::setSleeper({});
    holvex::sql_fundamentals::internals::setPauseDraw({});
}

std::vector<std::chrono::milliseconds> RecordedPauses::pauses() const
{
    std::lock_guard<std::mutex> lock(*mutex_);
    return *pauses_;
}

std::vector<std::string> messages(const testing_support::LogCapture& capture, const std::string& logger)
{
    std::vector<std::string> texts;
    for (const auto& line : capture.lines(logger)) {
        const auto end = line.find("]: ");
        texts.push_back(end == std::string::npos ? line : line.substr(end + 3));
    }
    return texts;
}

std::uint32_t countRows(holvex::sql_fundamentals::DatabaseSession& session, const std::string& table)
{
    std::uint32_t rows = 0;
    holvex::sql_fundamentals::ReadStatement statement(session);
    statement << "SELECT COUNT(*) FROM " << table << ";", Poco::Data::Keywords::into(rows), Poco::Data::Keywords::now;
    return rows;
}

std::vector<std::string> linesContaining(const std::vector<std::string>& lines, const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

} // namespace storage_tests
