// Test support only: a database failure of a storage session in a process of its own, so that the
// process-wide problem-message sender, the preferences and the environment's endpoints start fresh.
//
// orv-storage-failure-probe <trust store>
//   On the machine of ORV_SYSTEM_ROOT, stores a row through a session on the desktop client's
//   database (the database in the preferences' storage folder) while another connection holds the write
//   lock, then waits for the problem messages the failure caused. Nothing sleeps: the busy and retry
//   pauses are skipped. Prints
//     databasePath: <path>
//     error: <first line of the error the store threw>
//     gate checks: <count>
//     discarded: <count>

#include "diagnostics/ProblemMessageSender.h"
#include "environment/ConfigurationProvider.h"
#include "storage/DatabaseSession.h"
#include "storage/DatabaseStream.h"
#include "storage/Entity.h"
#include "storage/HolvexDb.h"
#include "testing/LogCapture.h"

#include <Poco/Data/Statement.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <string>

namespace storage_probe {

/// One row of the table t.
class Row : public holvex::sql_fundamentals::Entity {
public:
    holvex::sql_fundamentals::EntityOperationResult store(holvex::sql_fundamentals::DatabaseSession& session) const override
    {
        holvex::sql_fundamentals::WriteStatement statement(session);
        statement << "INSERT INTO t VALUES (1);", Poco::Data::Keywords::now;
        return {holvex::sql_fundamentals::DatabaseOperationResult::Inserted, ""};
    }
};

std::size_t countLines(const testing_support::LogCapture& capture, const std::string& text)
{
    std::size_t count = 0;
    for (const auto& line : capture.lines()) {
        count += line.text.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

} // namespace storage_probe

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 2) {
        std::cerr << "usage: orv-storage-failure-probe <trust store>" << std::endl;
        return 2;
    }
    try {
        testing_support::LogCapture capture;
        // As a program without a remote configuration: the endpoints of environment.json apply.
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration({});
        holvex::problem_reports::setProblemMessageTrustStore(argv[1]);
        holvex::sql_fundamentals::internals::setSleeper([](std::chrono::milliseconds) {});

        std::cout << "databasePath: " << holvex::product_storage::holvex_db::databasePath() << std::endl;
        {
            // A writing session on the client's file: the launcher's own session only reads it.
            holvex::sql_fundamentals::DatabaseSession session(
                "Probe Store", holvex::product_storage::holvex_db::databasePath(),
                holvex::product_storage::holvex_db::HolvexDb::busyTimeout,
                holvex::sql_fundamentals::DatabaseSession::Opening::ExistingFileOnly);
            try {
                session.store(storage_probe::Row());
                std::cout << "error: none" << std::endl;
            } catch (const std::exception& error) {
                const std::string text = error.what();
                std::cout << "error: " << text.substr(0, text.find('\n')) << std::endl;
            }
        }
        holvex::problem_reports::problemMessageSender().waitForRunningSends();
        std::cout << "gate checks: "
                  << storage_probe::countLines(capture, "Checking if the SQLite problem report should be sent")
                  << std::endl;
        std::cout << "discarded: " << storage_probe::countLines(capture, "Discarding problem report") << std::endl;
        if (!capture.contains("Sending problem report of type")) {
            std::cerr << capture.dump() << std::endl;
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    return 0;
}
