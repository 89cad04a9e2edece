#pragma once
// A query prepared once on a session's connection and run many times, for walks that ask the same
// question of every row (Poco's statements prepare their text again at each execution), or run once
// over a whole table, its rows read in place by column (a Poco record set copies every row first).
// The typed readers of ColumnReaders.h read its columns.

#include "storage/DatabaseSession.h"

#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace holvex::sql_fundamentals {

class PreparedQuery {
public:
    /// Prepares the text (one statement with at most one parameter) on the session's connection. Failures
    /// throw the exceptions of Poco's SQLite connector, as a Poco statement's would.
    PreparedQuery(DatabaseSession& session, const std::string& text);
    ~PreparedQuery();
    PreparedQuery(const PreparedQuery&) = delete;
    PreparedQuery& operator=(const PreparedQuery&) = delete;

    /// Binds the value to the parameter, runs the query and calls onRow(query) for each row. The
    /// statement is reset and its binding cleared afterwards, also when a step or onRow throws, so
    /// that no read stays open between two runs (the desktop client writes while we read).
    template <typename Value, typename OnRow>
    void run(const Value& value, OnRow&& onRow)
    {
        const Run running(*this);
        bind(value);
        while (step()) {
            onRow(static_cast<const PreparedQuery&>(*this));
        }
    }

    /// Runs a query without a parameter and calls onRow(query) for each row, reset afterwards as run() is.
    template <typename OnRow>
    void runAll(OnRow&& onRow)
    {
        const Run running(*this);
        while (step()) {
            onRow(static_cast<const PreparedQuery&>(*this));
        }
    }

    /// The count of a "SELECT COUNT(*) ..." query run with the value; 0 without a row.
    template <typename Value>
    std::int64_t count(const Value& value)
    {
        std::int64_t result = 0;
        run(value, [&](const PreparedQuery& row) { result = row.int64At(0); });
        return result;
    }

    /// The column of the current row as a signed 64-bit number (NULL gives 0).
    std::int64_t int64At(int column) const;
    /// Whether the column of the current row is NULL.
    bool isNullAt(int column) const;
    /// Whether the column of the current row holds an integer.
    bool isIntegerAt(int column) const;
    /// The column of the current row as text (a number as its decimal text; NULL gives "").
    std::string textAt(int column) const;
    /// The same, empty for NULL. Asks the column's type only when SQLite gives no text: each call
    /// into SQLite takes the connection's mutex. Throws std::bad_alloc when SQLite ran out of memory
    /// converting the value.
    std::optional<std::string> textOrNullAt(int column) const;

private:
    struct Run {
        explicit Run(PreparedQuery& query) : query(query) {}
        ~Run() { query.reset(); }
        PreparedQuery& query;
    };

    void bind(std::int64_t value);
    void bind(std::uint64_t value);
    void bind(const std::string& value);
    bool step();
    void reset() noexcept;
    [[noreturn]] void fail(int code) const;

    std::string text_;
    sqlite3* database_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

} // namespace holvex::sql_fundamentals
