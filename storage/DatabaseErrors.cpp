#include "storage/DatabaseErrors.h"

#include <stdexcept>

namespace holvex::sql_fundamentals {

namespace {

[[noreturn]] void throwUnrecognised(DatabaseOperationResult result)
{
    throw std::logic_error("Unrecognised conversion of the strong enumeration type DatabaseOperationResult("
                           + std::to_string(static_cast<unsigned>(result)) + ") to its weak type mapping.");
}

} // namespace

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
    if (value > static_cast<unsigned>(DatabaseOperationResult::InvalidData)) {
        throwUnrecognised(result);
    }
    return value <= static_cast<unsigned>(DatabaseOperationResult::Retrieved);
}

} // namespace holvex::sql_fundamentals
