#pragma once
// Reading typed values from result rows, and the conventions for binding in-memory values.
//
// Every reader reads one column of a row (of a Poco row by its name, or of a prepared query's row by
// its position) and converts it; any failure (a missing column, a NULL where none is accepted, a
// value that does not convert) becomes GeneralDatabaseError naming the column, with the caught
// exception as its root.
//
// Time points of the system clock count 100-nanosecond ticks since 1970-01-01 UTC; the database
// holds whole seconds.

#include "foundation/Optional.h"

#include <Poco/Data/Row.h>
#include <Poco/Nullable.h>

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>

namespace holvex::sql_fundamentals {

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
/// A system-clock time point in 100-nanosecond ticks.
using SystemTimePoint = std::chrono::time_point<std::chrono::system_clock, Ticks>;
/// A system-clock time point in whole seconds.
using SecondsTimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// Readers. Failures: "Reading from column '<name>' failed.", "Reading time-point from column
// '<name>' failed.", "Reading null-able from column '<name>' failed." and "Reading null-able
// time-point from column '<name>' failed.".
std::string readText(const Poco::Data::Row& row, const std::string& column);
bool readBool(const Poco::Data::Row& row, const std::string& column);
std::int64_t readInt64(const Poco::Data::Row& row, const std::string& column);
/// Fails for values outside 0 to 255.
std::uint8_t readUInt8(const Poco::Data::Row& row, const std::string& column);
/// The column's seconds times 10,000,000.
SystemTimePoint readTimePoint(const Poco::Data::Row& row, const std::string& column);
fundamentals::Optional<std::int64_t> readNullableInt64(const Poco::Data::Row& row, const std::string& column);
fundamentals::Optional<std::string> readNullableText(const Poco::Data::Row& row, const std::string& column);
fundamentals::Optional<bool> readNullableBool(const Poco::Data::Row& row, const std::string& column);
fundamentals::Optional<SecondsTimePoint> readNullableTimePoint(const Poco::Data::Row& row, const std::string& column);

class PreparedQuery;

// The same readers for a column of a prepared query's current row, by its position; the name is
// the one the failure's message gives. A walk over a whole table reads its rows this way.
std::string readText(const PreparedQuery& row, int column, const char* name);
bool readBool(const PreparedQuery& row, int column, const char* name);
std::int64_t readInt64(const PreparedQuery& row, int column, const char* name);
std::uint8_t readUInt8(const PreparedQuery& row, int column, const char* name);
SystemTimePoint readTimePoint(const PreparedQuery& row, int column, const char* name);
fundamentals::Optional<std::int64_t> readNullableInt64(const PreparedQuery& row, int column, const char* name);
fundamentals::Optional<std::string> readNullableText(const PreparedQuery& row, int column, const char* name);
fundamentals::Optional<bool> readNullableBool(const PreparedQuery& row, int column, const char* name);
fundamentals::Optional<SecondsTimePoint> readNullableTimePoint(const PreparedQuery& row, int column,
                                                               const char* name);

// Binding conventions: the value each in-memory type is bound as.

/// A product id text as its number; a text that is not a number throws toUnsignedLongLong's
/// std::logic_error.
std::uint64_t productIdValue(const std::string& productId);
/// A product id read from the database as its unsigned decimal text.
std::string productIdText(std::int64_t value);
/// An installation id as the bits of the signed value.
std::uint64_t installationIdValue(std::int64_t installationId);
std::uint16_t generationValue(std::uint8_t generation);
/// Whole seconds, truncated toward zero.
std::int64_t secondsValue(SystemTimePoint timePoint);

/// NULL when empty.
Poco::Nullable<std::int64_t> nullableValue(const fundamentals::Optional<std::uint64_t>& value);
Poco::Nullable<std::string> nullableValue(const fundamentals::Optional<std::string>& value);
Poco::Nullable<bool> nullableValue(const fundamentals::Optional<bool>& value);
/// The seconds, or NULL when empty.
Poco::Nullable<std::int64_t> nullableValue(const fundamentals::Optional<SecondsTimePoint>& value);

} // namespace holvex::sql_fundamentals
