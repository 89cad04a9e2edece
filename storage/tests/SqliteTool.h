#pragma once
// Test support for the storage tests: scratch folders, the sqlite3 tool (as another connection
// on the same file), databases built from the schema scripts, and recording stand-ins for the
// reporter and the pauses.
//
// Every storage test process runs on a machine root of its own (ORV_SYSTEM_ROOT), made before
// main, and writes the "Database" log channel.

#include "storage/DatabaseFailureReporter.h"
#include "testing/LogCapture.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace holvex::sql_fundamentals {
class DatabaseSession;
}

namespace storage_tests {

/// The machine root of this test process.
const std::string& machineRoot();

struct ToolResult {
    int exitCode = 0;
    std::string output;
    std::string errors;
};

/// Reads the process's output, then its errors, to their ends and waits for its exit code.
ToolResult collectResult(const Poco::ProcessHandle& process, Poco::Pipe& output, Poco::Pipe& errors);

/// Runs the sqlite3 tool on the database with the SQL text as its input.
ToolResult runSqlite(const std::string& databasePath, const std::string& sql);
/// Runs it and answers its output without the final line break; a failure fails the test.
std::string querySqlite(const std::string& databasePath, const std::string& sql);

/// The text of a script of testing/sql.
std::string sqlScript(const std::string& fileName);
/// Creates the desktop client's schema, and its fixture rows when asked, in the database file.
void createClientDatabase(const std::string& databasePath, bool withFixture);

/// The number of rows of the table, read through the session (inside its transaction, if any).
std::uint32_t countRows(holvex::sql_fundamentals::DatabaseSession& session, const std::string& table);

/// A sqlite3 tool process holding a transaction on a database, opened with the statement given
/// (BEGIN EXCLUSIVE, or BEGIN and a read for a shared lock) until release() or destruction.
class HeldTransaction {
public:
    HeldTransaction(const std::string& databasePath, const std::string& beginStatements);
    ~HeldTransaction();
    HeldTransaction(const HeldTransaction&) = delete;
    HeldTransaction& operator=(const HeldTransaction&) = delete;

    /// Ends the transaction (rolled back unless told "COMMIT") and the tool.
    void release(const std::string& ending = "ROLLBACK");
    /// Kills the tool in the middle of its transaction, as a crash would: a journal it wrote stays
    /// beside the database, hot.
    void kill();

private:
    std::unique_ptr<Poco::ProcessHandle> process_;
    Poco::Pipe input_;
    Poco::Pipe output_;
    std::unique_ptr<Poco::PipeOutputStream> writer_;
    bool released_ = false;
};

/// A reporter that records what the storage layer asks of it, with a gate answer of its choice.
class RecordingReporter : public holvex::sql_fundamentals::DatabaseFailureReporter {
public:
    explicit RecordingReporter(bool gateAnswer = true) : gateAnswer_(gateAnswer) {}

    bool shouldSendSqliteProblemReport(const std::string& sessionName, const std::exception& error) const override;
    void sendDatabaseSessionAccessError(const std::string& sessionName, const std::string& operation,
                                        const std::string& error) const override;
    void sendDatabaseSessionFinalisationFailed(const std::string& sessionName, const std::string& error) const override;

    /// "gate <session>", "access <session> <operation>: <error>", "finalisation <session>: <error>".
    std::vector<std::string> calls() const;

private:
    bool gateAnswer_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
};

/// Installs a recording reporter for its lifetime; the reporter before it comes back afterwards.
class InstalledReporter {
public:
    explicit InstalledReporter(bool gateAnswer = true);
    ~InstalledReporter();
    RecordingReporter& operator*() const { return *reporter_; }
    RecordingReporter* operator->() const { return reporter_.get(); }

private:
    std::shared_ptr<RecordingReporter> reporter_;
    std::shared_ptr<const holvex::sql_fundamentals::DatabaseFailureReporter> previous_;
};

/// Replaces the layer's sleeping by a recorder (nothing sleeps) and, when given, the busy
/// handler's draw, for its lifetime.
class RecordedPauses {
public:
    RecordedPauses();
    explicit RecordedPauses(float draw);
    ~RecordedPauses();

    std::vector<std::chrono::milliseconds> pauses() const;

private:
    std::shared_ptr<std::mutex> mutex_;
    std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses_;
};

/// The messages of one logger, in order, without the "[TID n][logger]: " prefix.
std::vector<std::string> messages(const testing_support::LogCapture& capture, const std::string& logger = "Default");

/// The lines that contain the text.
std::vector<std::string> linesContaining(const std::vector<std::string>& lines, const std::string& text);

} // namespace storage_tests
