// storage/ColumnReaders.h: reading columns and binding values.

#include "storage/tests/SqliteTool.h"

#include "storage/ColumnReaders.h"
#include "storage/DatabaseErrors.h"
#include "storage/DatabaseStream.h"
#include "storage/PreparedQuery.h"
#include "testing/TemporaryDirectory.h"

#include <Poco/Data/RecordSet.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

using namespace holvex::sql_fundamentals;
using namespace std::chrono_literals;
using holvex::fundamentals::Optional;
using Poco::Data::Keywords::bind;
using Poco::Data::Keywords::now;
using testing_support::TemporaryDirectory;
using storage_tests::querySqlite;

namespace {

std::string shown(const std::string& value) { return "'" + value + "'"; }
std::string shown(bool value) { return value ? "true" : "false"; }
std::string shown(std::int64_t value) { return std::to_string(value); }
std::string shown(std::uint8_t value) { return std::to_string(value); }
std::string shown(SystemTimePoint value) { return std::to_string(value.time_since_epoch().count()) + " ticks"; }
std::string shown(SecondsTimePoint value) { return std::to_string(value.time_since_epoch().count()) + " s"; }

template <typename T>
std::string shown(const Optional<T>& value)
{
    return value.hasValue() ? shown(value.value()) : "<empty>";
}

struct ReaderTest : ::testing::Test {
    ReaderTest()
    {
        querySqlite(path, "CREATE TABLE v(name TEXT, flag BOOLEAN, big INTEGER, small INTEGER, seconds INTEGER,"
                          " moment TEXT);"
                          "INSERT INTO v VALUES ('text', 1, 300, 255, 1, '2021-03-04 05:06:07'),"
                          " (NULL, NULL, NULL, NULL, NULL, NULL),"
                          " ('', 0, 0, 0, 0, '1970-01-01 00:00:00');");
    }

    TemporaryDirectory folder;
    std::string path = folder.file("values.db");
    DatabaseSession session{"Readers", path, 1000ms};
};

} // namespace

TEST_F(ReaderTest, ReadersConvertOrFailNamingTheColumn)
{
    ReadStatement statement(session);
    statement << "SELECT name, flag, big, small, seconds, STRFTIME('%s', moment) AS moment FROM v ORDER BY rowid;", now;
    Poco::Data::RecordSet records(statement);
    const Poco::Data::Row& values = records.row(0);
    const Poco::Data::Row& nulls = records.row(1);

    struct Case {
        std::function<std::string()> read;
        std::string result; // the value shown, or the error's message
    };
    const Case cases[] = {
        {[&] { return shown(readText(values, "name")); }, "'text'"},
        {[&] { return shown(readText(nulls, "name")); }, "Reading from column 'name' failed."},
        {[&] { return shown(readNullableText(nulls, "name")); }, "<empty>"},
        {[&] { return shown(readNullableText(values, "name")); }, "'text'"},
        {[&] { return shown(readBool(values, "flag")); }, "true"},
        {[&] { return shown(readBool(nulls, "flag")); }, "Reading from column 'flag' failed."},
        {[&] { return shown(readNullableBool(nulls, "flag")); }, "<empty>"},
        {[&] { return shown(readInt64(values, "big")); }, "300"},
        {[&] { return shown(readUInt8(values, "big")); }, "Reading from column 'big' failed."},
        {[&] { return shown(readUInt8(values, "small")); }, "255"},
        {[&] { return shown(readNullableInt64(nulls, "big")); }, "<empty>"},
        {[&] { return shown(readNullableInt64(values, "big")); }, "300"},
        {[&] { return shown(readTimePoint(values, "seconds")); }, "10000000 ticks"},
        {[&] { return shown(readNullableTimePoint(values, "seconds")); }, "1 s"},
        {[&] { return shown(readTimePoint(nulls, "seconds")); }, "Reading time-point from column 'seconds' failed."},
        {[&] { return shown(readNullableTimePoint(nulls, "seconds")); }, "<empty>"},
        {[&] { return shown(readTimePoint(values, "moment")); }, "16148343670000000 ticks"},
        {[&] { return shown(readNullableTimePoint(values, "moment")); }, "1614834367 s"},
        {[&] { return shown(readNullableTimePoint(values, "name")); },
         "Reading null-able time-point from column 'name' failed."},
        {[&] { return shown(readInt64(values, "missing")); }, "Reading from column 'missing' failed."},
        {[&] { return shown(readNullableText(values, "missing")); }, "Reading null-able from column 'missing' failed."},
    };
    for (const Case& c : cases) {
        try {
            EXPECT_EQ(c.read(), c.result);
        } catch (const GeneralDatabaseError& error) {
            EXPECT_EQ(error.message(), c.result);
            EXPECT_FALSE(error.rootException().empty()) << c.result;
        }
    }
}

TEST_F(ReaderTest, ReadersOfAQueryRowByPositionConvertOrFailAsTheNamedOnes)
{
    PreparedQuery query(session,
                        "SELECT name, flag, big, small, seconds, STRFTIME('%s', moment) AS moment FROM v ORDER BY rowid;");
    std::vector<std::vector<std::string>> rows;
    query.runAll([&](const PreparedQuery& row) {
        const std::function<std::string()> reads[] = {
            [&] { return shown(readText(row, 0, "name")); },
            [&] { return shown(readNullableText(row, 0, "name")); },
            [&] { return shown(readBool(row, 1, "flag")); },
            [&] { return shown(readNullableBool(row, 1, "flag")); },
            [&] { return shown(readInt64(row, 2, "big")); },
            [&] { return shown(readNullableInt64(row, 2, "big")); },
            [&] { return shown(readUInt8(row, 2, "big")); },
            [&] { return shown(readUInt8(row, 3, "small")); },
            [&] { return shown(readTimePoint(row, 4, "seconds")); },
            [&] { return shown(readNullableTimePoint(row, 4, "seconds")); },
            [&] { return shown(readTimePoint(row, 5, "moment")); },
            [&] { return shown(readNullableTimePoint(row, 5, "moment")); },
        };
        std::vector<std::string> results;
        for (const auto& read : reads) {
            try {
                results.push_back(read());
            } catch (const GeneralDatabaseError& error) {
                EXPECT_FALSE(error.rootException().empty()) << error.message();
                results.push_back(error.message());
            }
        }
        rows.push_back(results);
    });
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                        {"'text'", "'text'", "true", "true", "300", "300", "Reading from column 'big' failed.", "255",
                         "10000000 ticks", "1 s", "16148343670000000 ticks", "1614834367 s"},
                        {"Reading from column 'name' failed.", "<empty>", "Reading from column 'flag' failed.",
                         "<empty>", "Reading from column 'big' failed.", "<empty>", "Reading from column 'big' failed.",
                         "Reading from column 'small' failed.", "Reading time-point from column 'seconds' failed.",
                         "<empty>", "Reading time-point from column 'moment' failed.", "<empty>"},
                        // Zeros and empty text are values, not NULL (the readers ask the type only then).
                        {"''", "''", "false", "false", "0", "0", "0", "0", "0 ticks", "0 s", "0 ticks", "0 s"}}));
}

TEST_F(ReaderTest, ValuesAreBoundByTheFixedConventions)
{
    querySqlite(path, "CREATE TABLE b(text TEXT, number INTEGER, flag BOOLEAN, seconds INTEGER, later INTEGER,"
                      " product INTEGER, installation INTEGER);");
    WriteStatement insert(session);
    insert << "INSERT INTO b VALUES (?, ?, ?, ?, ?, ?, ?);", bind(nullableValue(Optional<std::string>())),
        bind(nullableValue(Optional<std::uint64_t>(5U))), bind(nullableValue(Optional<bool>())),
        bind(secondsValue(SystemTimePoint(Ticks(19'999'999)))), bind(secondsValue(SystemTimePoint(Ticks(-19'999'999)))),
        bind(productIdValue("18446744073709551615")), bind(installationIdValue(-2)), now;

    EXPECT_EQ(querySqlite(path, "SELECT typeof(text), number, typeof(flag), seconds, later, product, installation FROM b;"),
              "null|5|null|1|-1|-1|-2");
    EXPECT_EQ(productIdText(-1), "18446744073709551615");
    EXPECT_EQ(nullableValue(Optional<SecondsTimePoint>(SecondsTimePoint(42s))).value(), 42);
    EXPECT_TRUE(nullableValue(Optional<SecondsTimePoint>()).isNull());
    EXPECT_THROW(productIdValue("quv"), std::logic_error);
}
