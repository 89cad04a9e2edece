#pragma once
// The errors and the operation result that the whole storage layer shares.

#include "foundation/TracedError.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace holvex::sql_fundamentals {

/// Every failure of the storage layer that is not a programming error.
class GeneralDatabaseError : public error_handling::TracedError {
public:
    using TracedError::TracedError;
};

/// SQLite reported that the database file is corrupt.
class MalformedImageError : public GeneralDatabaseError {
public:
    using GeneralDatabaseError::GeneralDatabaseError;
};

/// Another program held the database for longer than the session waits for it, or left it half
/// written (a hot journal beside it that only a writer may roll back). Nothing was read; reading
/// again later may succeed.
class DatabaseBusyError : public GeneralDatabaseError {
public:
    using GeneralDatabaseError::GeneralDatabaseError;
};

/// Whether the error says the database was busy: a DatabaseBusyError, SQLite's locked error of the
/// connector, or a traced error caused by one.
bool isBusyError(const std::exception& error);

/// What an entity's retrieve or store did.
enum class DatabaseOperationResult : std::uint8_t {
    None = 0,
    AlreadyUpToDate = 1,
    Inserted = 2,
    Updated = 3,
    Removed = 4,
    Retrieved = 5,
    MissingEntity = 6,
    NoRecordsModified = 7,
    InvalidData = 8,
};

/// The result's name. Retrieved has none: it and values above 8 throw std::logic_error.
std::string toString(DatabaseOperationResult result);

/// True for None to Retrieved, false for the three failures; other values throw std::logic_error.
bool isSuccess(DatabaseOperationResult result);

} // namespace holvex::sql_fundamentals

template <>
struct fmt::formatter<holvex::sql_fundamentals::DatabaseOperationResult> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(holvex::sql_fundamentals::DatabaseOperationResult result, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::sql_fundamentals::toString(result), context);
    }
};
