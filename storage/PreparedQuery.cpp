#include "storage/PreparedQuery.h"

#include <Poco/Data/SQLite/Utility.h>

#include <sqlite3.h>

#include <cstdlib>
#include <limits>
#include <new>

namespace holvex::sql_fundamentals {

PreparedQuery::PreparedQuery(DatabaseSession& session, const std::string& text)
    : text_(text), database_(Poco::Data::SQLite::Utility::dbHandle(session))
{
    const int code = sqlite3_prepare_v2(database_, text_.c_str(), static_cast<int>(text_.size()), &statement_, nullptr);
    if (code != SQLITE_OK || statement_ == nullptr) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
        fail(code == SQLITE_OK ? SQLITE_MISUSE : code);
    }
}

PreparedQuery::~PreparedQuery()
{
    sqlite3_finalize(statement_);
}

std::int64_t PreparedQuery::int64At(int column) const
{
    return sqlite3_column_int64(statement_, column);
}

bool PreparedQuery::isNullAt(int column) const
{
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

bool PreparedQuery::isIntegerAt(int column) const
{
    return sqlite3_column_type(statement_, column) == SQLITE_INTEGER;
}

std::string PreparedQuery::textAt(int column) const
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) {
        return {};
    }
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::optional<std::string> PreparedQuery::textOrNullAt(int column) const
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) {
        // SQLite gives no text for NULL, and for a value it could not convert for want of memory.
        if (isNullAt(column)) {
            return std::nullopt;
        }
        throw std::bad_alloc();
    }
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

void PreparedQuery::bind(std::int64_t value)
{
    const int code = sqlite3_bind_int64(statement_, 1, value);
    if (code != SQLITE_OK) {
        fail(code);
    }
}

void PreparedQuery::bind(std::uint64_t value)
{
    // As Poco binds an unsigned 64-bit value: its bits as SQLite's signed integer.
    bind(static_cast<std::int64_t>(value));
}

void PreparedQuery::bind(const std::string& value)
{
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        fail(SQLITE_TOOBIG);
    }
    const int code =
        sqlite3_bind_text(statement_, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (code != SQLITE_OK) {
        fail(code);
    }
}

bool PreparedQuery::step()
{
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) {
        return true;
    }
    if (code == SQLITE_DONE) {
        return false;
    }
    fail(code);
}

void PreparedQuery::reset() noexcept
{
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

void PreparedQuery::fail(int code) const
{
    Poco::Data::SQLite::Utility::throwException(database_, code, text_);
    // throwException returns for the codes it takes for success.
    Poco::Data::SQLite::Utility::throwException(database_, SQLITE_ERROR, text_);
    std::abort();
}

} // namespace holvex::sql_fundamentals
