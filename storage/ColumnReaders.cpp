/*
 * Turns database columns into C++ values and C++ values into ones that can be bound to a
 * statement. Readers come in two sets, one finding the column of a Poco row by name, the other
 * taking a position in a PreparedQuery. Both run inside readColumn, so a missing column, an
 * unwanted NULL or a value out of range reaches the caller as a GeneralDatabaseError naming the
 * column. The nullable readers give an empty Optional for NULL, and the functions at the end lead
 * back from an empty Optional to a NULL.
 */
#include "storage/ColumnReaders.h"

#include "foundation/StringUtils.h"
#include "storage/DatabaseErrors.h"
#include "storage/PreparedQuery.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>

#include <exception>
#include <limits>
#include <utility>

namespace holvex::sql_fundamentals {

namespace {

constexpr std::int64_t ticksPerSecond = 10'000'000;

// Searches the names one by one, with exact case, and the first match wins. The result refers into
// the row, so it must not outlive it. A name that is not found throws, which also holds for the
// nullable readers: a misspelt column is an error and not a NULL.
const Poco::Dynamic::Var& columnValue(const Poco::Data::Row& row, const std::string& column)
{
    const auto names = row.names();
    if (names) {
        for (std::size_t position = 0; position < names->size(); ++position) {
            if ((*names)[position] == column) {
                return row.values().at(position);
            }
        }
    }
    throw Poco::NotFoundException("Unknown column", column);
}

/// The message is made only on failure: a walk over a large table reads many columns.
template <typename Message, typename Read>
auto readColumn(Message message, Read read) -> decltype(read())
{
    // Poco's exceptions derive from std::exception, so those thrown in this file take the first
    // handler and are passed on as the cause; anything else leaves just the message.
    try {
        return read();
    } catch (const std::exception& error) {
        throw GeneralDatabaseError(error, message());
    } catch (...) {
        throw GeneralDatabaseError(message());
    }
}

std::string plainMessage(const std::string& column)
{
    return "Reading from column '" + column + "' failed.";
}

std::string nullableMessage(const std::string& column)
{
    return "Reading null-able from column '" + column + "' failed.";
}

std::int64_t secondsToTicks(std::int64_t seconds)
{
    // The division rounds down to 922337203685 seconds, the largest count whose product still
    // fits. One second more throws. The test has to come before the multiplication, as overflow of
    // a signed number is undefined.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / ticksPerSecond;
    if (seconds > limit || seconds < -limit) {
        throw Poco::RangeException("The seconds do not fit a time point", std::to_string(seconds));
    }
    return seconds * ticksPerSecond;
}

} // namespace

// Converting an empty Var throws, so a NULL fails here and in the other plain readers of a row;
// columns that may hold NULL need the nullable ones.
std::string readText(const Poco::Data::Row& row, const std::string& column)
{
    return readColumn([&] { return plainMessage(column); },
                      [&] { return columnValue(row, column).convert<std::string>(); });
}

bool readBool(const Poco::Data::Row& row, const std::string& column)
{
    return readColumn([&] { return plainMessage(column); }, [&] { return columnValue(row, column).convert<bool>(); });
}

std::int64_t readInt64(const Poco::Data::Row& row, const std::string& column)
{
    return readColumn([&] { return plainMessage(column); },
                      [&] { return columnValue(row, column).convert<Poco::Int64>(); });
}

std::uint8_t readUInt8(const Poco::Data::Row& row, const std::string& column)
{
    // The conversion checks the range: 300 ends in an error and is not cut down to 44.
    return readColumn([&] { return plainMessage(column); },
                      [&] { return columnValue(row, column).convert<Poco::UInt8>(); });
}

SystemTimePoint readTimePoint(const Poco::Data::Row& row, const std::string& column)
{
    return readColumn([&] { return "Reading time-point from column '" + column + "' failed."; }, [&] {
        return SystemTimePoint(Ticks(secondsToTicks(columnValue(row, column).convert<Poco::Int64>())));
    });
}

fundamentals::Optional<std::int64_t> readNullableInt64(const Poco::Data::Row& row, const std::string& column)
{
    return readColumn([&] { return nullableMessage(column); }, [&]() -> fundamentals::Optional<std::int64_t> {
        const auto& value = columnValue(row, column);
        if (value.isEmpty()) {
            return {};
        }
        return static_cast<std::int64_t>(value.convert<Poco::Int64>());
    });
}

fundamentals::Optional<std::string> readNullableText(const Poco::Data::Row& row, const std::string& column)
{
    return readColumn([&] { return nullableMessage(column); }, [&]() -> fundamentals::Optional<std::string> {
        // Empty means that the Var holds no value. A text of length zero is a value and comes back
        // as an empty string inside the Optional.
        const auto& value = columnValue(row, column);
        if (value.isEmpty()) {
            return {};
        }
        return value.convert<std::string>();
    });
}

fundamentals::Optional<bool> readNullableBool(const Poco::Data::Row& row, const std::string& column)
{
    // The return type is spelled out because the empty braces give the compiler nothing to deduce
    // it from; the other nullable lambdas with such a return need it too.
    return readColumn([&] { return nullableMessage(column); }, [&]() -> fundamentals::Optional<bool> {
        const auto& value = columnValue(row, column);
        if (value.isEmpty()) {
            return {};
        }
        return value.convert<bool>();
    });
}

fundamentals::Optional<SecondsTimePoint> readNullableTimePoint(const Poco::Data::Row& row, const std::string& column)
{
    return readColumn([&] { return "Reading null-able time-point from column '" + column + "' failed."; },
                      [&]() -> fundamentals::Optional<SecondsTimePoint> {
                          const auto& value = columnValue(row, column);
                          if (value.isEmpty()) {
                              return {};
                          }
                          // The seconds are kept as seconds, so the range check of secondsToTicks
                          // is not needed here.
                          return SecondsTimePoint(std::chrono::seconds(value.convert<Poco::Int64>()));
                      });
}

namespace {

/// The column of the query's row as a number, which must not be NULL. NULL reads as 0: the type is
/// asked only then, as each call into SQLite takes the connection's mutex.
std::int64_t notNullInt64(const PreparedQuery& row, int column)
{
    const std::int64_t value = row.int64At(column);
    // A value such as 5 returns after one call. A 0 costs a second one, which tells a stored 0
    // from a NULL.
    if (value == 0 && row.isNullAt(column)) {
        throw Poco::NullValueException("The column holds NULL");
    }
    return value;
}

/// The column of the query's row as a number, empty for NULL; the type asked as notNullInt64 asks it.
fundamentals::Optional<std::int64_t> nullableInt64(const PreparedQuery& row, int column)
{
    const std::int64_t value = row.int64At(column);
    // A stored 0 passes this test and is returned as 0, not as empty.
    if (value == 0 && row.isNullAt(column)) {
        return {};
    }
    return value;
}

} // namespace

// The position alone selects the column; the name goes into the error message and nowhere else.
// Both must be kept in step with the query's column list, since a shifted position would read a
// neighbouring column under the wrong name.
std::string readText(const PreparedQuery& row, int column, const char* name)
{
    return readColumn([&] { return plainMessage(name); }, [&] {
        auto text = row.textOrNullAt(column);
        if (!text) {
            throw Poco::NullValueException("The column holds NULL");
        }
        // The text is a local copy of this lambda, so its contents can be moved out.
        return std::move(*text);
    });
}

bool readBool(const PreparedQuery& row, int column, const char* name)
{
    // Any number other than 0 counts as true, so 2 and -1 do as well.
    return readColumn([&] { return plainMessage(name); }, [&] { return notNullInt64(row, column) != 0; });
}

std::int64_t readInt64(const PreparedQuery& row, int column, const char* name)
{
    return readColumn([&] { return plainMessage(name); }, [&] { return notNullInt64(row, column); });
}

std::uint8_t readUInt8(const PreparedQuery& row, int column, const char* name)
{
    return readColumn([&] { return plainMessage(name); }, [&] {
        const std::int64_t value = notNullInt64(row, column);
        // Checked before the cast, which would silently turn 256 into 0 and -1 into 255.
        if (value < 0 || value > std::numeric_limits<std::uint8_t>::max()) {
            throw Poco::RangeException("The value does not fit 8 bits", std::to_string(value));
        }
        return static_cast<std::uint8_t>(value);
    });
}

SystemTimePoint readTimePoint(const PreparedQuery& row, int column, const char* name)
{
    // NULL is refused before the range check, so it cannot pass for second 0, the start of the
    // epoch.
    return readColumn([&] { return "Reading time-point from column '" + std::string(name) + "' failed."; },
                      [&] { return SystemTimePoint(Ticks(secondsToTicks(notNullInt64(row, column)))); });
}

fundamentals::Optional<std::int64_t> readNullableInt64(const PreparedQuery& row, int column, const char* name)
{
    return readColumn([&] { return nullableMessage(name); }, [&] { return nullableInt64(row, column); });
}

fundamentals::Optional<std::string> readNullableText(const PreparedQuery& row, int column, const char* name)
{
    return readColumn([&] { return nullableMessage(name); }, [&]() -> fundamentals::Optional<std::string> {
        auto text = row.textOrNullAt(column);
        if (!text) {
            return {};
        }
        return std::move(*text);
    });
}

fundamentals::Optional<bool> readNullableBool(const PreparedQuery& row, int column, const char* name)
{
    // Three outcomes stay apart: NULL gives empty, 0 gives false, any other number gives true.
    return readColumn([&] { return nullableMessage(name); }, [&]() -> fundamentals::Optional<bool> {
        const auto value = nullableInt64(row, column);
        if (!value.hasValue()) {
            return {};
        }
        return value.value() != 0;
    });
}

fundamentals::Optional<SecondsTimePoint> readNullableTimePoint(const PreparedQuery& row, int column, const char* name)
{
    return readColumn([&] { return "Reading null-able time-point from column '" + std::string(name) + "' failed."; },
                      [&]() -> fundamentals::Optional<SecondsTimePoint> {
                          const auto value = nullableInt64(row, column);
                          if (!value.hasValue()) {
                              return {};
                          }
                          return SecondsTimePoint(std::chrono::seconds(value.value()));
                      });
}

std::uint64_t productIdValue(const std::string& productId)
{
    return fundamentals::toUnsignedLongLong(productId);
}

// The database hands ids back as signed numbers, so one above 9223372036854775807 arrives
// negative. The cast restores it: -1 becomes "18446744073709551615".
std::string productIdText(std::int64_t value)
{
    return std::to_string(static_cast<std::uint64_t>(value));
}

std::uint64_t installationIdValue(std::int64_t installationId)
{
    // The conversion is modulo 2^64, so a negative id keeps its bits and distinct ids stay
    // distinct.
    return static_cast<std::uint64_t>(installationId);
}

std::uint16_t generationValue(std::uint8_t generation)
{
    return generation;
}

std::int64_t secondsValue(SystemTimePoint timePoint)
{
    // The cast cuts towards zero: 1.9 seconds become 1 and -1.9 become -1. A time point written
    // this way and read with readTimePoint has therefore lost its fraction.
    return std::chrono::duration_cast<std::chrono::seconds>(timePoint.time_since_epoch()).count();
}

Poco::Nullable<std::int64_t> nullableValue(const fundamentals::Optional<std::uint64_t>& value)
{
    if (!value.hasValue()) {
        return {};
    }
    // A value above the signed maximum turns negative here; casting the number read back to
    // unsigned gives the original again.
    return Poco::Nullable<std::int64_t>(static_cast<std::int64_t>(value.value()));
}

Poco::Nullable<std::string> nullableValue(const fundamentals::Optional<std::string>& value)
{
    if (!value.hasValue()) {
        return {};
    }
    return Poco::Nullable<std::string>(value.value());
}

// An empty Optional becomes NULL and a held false stays false, matching what readNullableBool
// tells apart.
Poco::Nullable<bool> nullableValue(const fundamentals::Optional<bool>& value)
{
    if (!value.hasValue()) {
        return {};
    }
    return Poco::Nullable<bool>(value.value());
}

Poco::Nullable<std::int64_t> nullableValue(const fundamentals::Optional<SecondsTimePoint>& value)
{
    if (!value.hasValue()) {
        return {};
    }
    // The count is bound as it stands, with no rounding, and readNullableTimePoint rebuilds the
    // same time point from it.
    return Poco::Nullable<std::int64_t>(static_cast<std::int64_t>(value.value().time_since_epoch().count()));
}

} // namespace holvex::sql_fundamentals
