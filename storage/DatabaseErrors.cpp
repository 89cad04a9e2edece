/*
 * Sorts storage errors and operation results into the answers callers act on. The busy check looks
 * at the error itself, then at the exception types a traced error has recorded. The result
 * functions give a name or a success flag, and both end in the same std::logic_error for a value
 * they cannot map.
 */
#include "storage/DatabaseErrors.h"

#include <Poco/Data/SQLite/SQLiteException.h>

#include <algorithm>
#include <stdexcept>
#include <typeinfo>

namespace holvex::sql_fundamentals {

namespace {

[[noreturn]] void throwUnrecognised(DatabaseOperationResult result)
{
    throw std::logic_error("Unrecognised conversion of the strong enumeration type DatabaseOperationResult("
                           + std::to_string(static_cast<unsigned>(result)) + ") to its weak type mapping.");
}

} // namespace

bool isBusyError(const std::exception& error)
{
    if (dynamic_cast<const DatabaseBusyError*>(&error) != nullptr
        || dynamic_cast<const Poco::Data::SQLite::DBLockedException*>(&error) != nullptr) {
        return true;
    }
    const auto* traced = dynamic_cast<const error_handling::TracedError*>(&error);
    if (traced == nullptr) {
        return false;
    }
    // An error wrapped in a traced error escapes the casts above, so its recorded types are
    // searched. They are compared exactly: a class derived from either one does not match here.
    const auto& types = traced->exceptionTypes();
    return std::any_of(types.begin(), types.end(), [](const std::type_info* type) {
        return *type == typeid(Poco::Data::SQLite::DBLockedException) || *type == typeid(DatabaseBusyError);
    });
}

std::string toString(DatabaseOperationResult result)
{
    switch (result) {
    case DatabaseOperationResult::None: return "None";
    case DatabaseOperationResult::AlreadyUpToDate: return "AlreadyUpToDate";
    case DatabaseOperationResult::Inserted: return "Inserted";
    case DatabaseOperationResult::Updated: return "Updated";
    case DatabaseOperationResult::Removed: return "Removed";
    case DatabaseOperationResult::MissingEntity: return "MissingEntity";
    case DatabaseOperationResult::NoRecordsModified: return "NoRecordsModified";
    case DatabaseOperationResult::InvalidData: return "InvalidData";
    case DatabaseOperationResult::Retrieved: break;
    }
    throwUnrecognised(result);
}

bool isSuccess(DatabaseOperationResult result)
{
    const auto value = static_cast<unsigned>(result);
    // Checked first, because 9 would otherwise pass for an ordinary failure.
    if (value > static_cast<unsigned>(DatabaseOperationResult::InvalidData)) {
        throwUnrecognised(result);
    }
    // Relies on the enumerators' order: Retrieved (5) gives true, MissingEntity (6) gives false.
    return value <= static_cast<unsigned>(DatabaseOperationResult::Retrieved);
}

} // namespace holvex::sql_fundamentals
