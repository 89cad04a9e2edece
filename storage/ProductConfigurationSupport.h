#pragma once
// Pieces that the configuration entities of a product share.

#include "foundation/Optional.h"
#include "storage/ColumnReaders.h"
#include "storage/DatabaseSession.h"
#include "storage/DatabaseStream.h"
#include "storage/Entity.h"
#include "storage/PreparedQuery.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace holvex::product_management::internals {

/// "SELECT COUNT(*) FROM <table> WHERE productId = ? LIMIT 1;". The table name is one of the
/// entities' own, never outside input.
std::string productRowCountText(std::string_view table);

/// Whether the table has a row of the product (the query of productRowCountText).
bool hasProductRow(sql_fundamentals::DatabaseSession& session, std::string_view table, const std::string& productId);

/// Stores a bare Products row (no name, no parent) for the id unless one exists; an existing row
/// keeps its name and parent.
void ensureProductRow(sql_fundamentals::DatabaseSession& session, const std::string& productId);

/// count copies of the group joined by the separator ("?, ?" and "), (" give "?, ?), (?, ?").
std::string repeatedPlaceholders(std::size_t count, std::string_view group, std::string_view separator);

/// How many items of `variablesPerItem` bound variables one statement may take beside
/// `otherVariables` more, under the connection's limit of bound variables; at least one.
std::size_t itemsPerStatement(sql_fundamentals::DatabaseSession& session, std::size_t variablesPerItem,
                              std::size_t otherVariables);

/// Calls run(first, last, count) for consecutive runs of at most batchSize items, in order.
template <typename Items, typename Run>
void inBatches(const Items& items, std::size_t batchSize, Run&& run)
{
    auto first = items.begin();
    while (first != items.end()) {
        auto last = first;
        std::size_t count = 0;
        while (last != items.end() && count < batchSize) {
            ++last;
            ++count;
        }
        run(first, last, count);
        first = last;
    }
}

/// Runs the query with the product id as its only parameter and calls onRow(row) for each row it
/// answers, read in place; answers how many rows there were.
template <typename OnRow>
std::size_t forEachProductRow(sql_fundamentals::DatabaseSession& session, const std::string& query,
                              const std::string& productId, OnRow&& onRow)
{
    const std::uint64_t id = sql_fundamentals::productIdValue(productId);
    sql_fundamentals::PreparedQuery prepared(session, query);
    std::size_t rows = 0;
    prepared.run(id, [&](const sql_fundamentals::PreparedQuery& row) {
        ++rows;
        onRow(row);
    });
    return rows;
}

/// The text of an all-rows query narrowed to one product: "<all rows> WHERE <column> = ?;".
std::string ofOneProduct(const std::string& allRows, std::string_view column = "productId");

/// What read(row) gives for the first row that the all-rows query, narrowed to the product, answers
/// (later rows are walked but not read); absent where the product has no row.
template <typename Read>
auto readFirstProductRow(sql_fundamentals::DatabaseSession& session, const std::string& allRows,
                         const std::string& productId, Read&& read)
    -> fundamentals::Optional<std::invoke_result_t<Read&, const sql_fundamentals::PreparedQuery&>>
{
    fundamentals::Optional<std::invoke_result_t<Read&, const sql_fundamentals::PreparedQuery&>> first;
    forEachProductRow(session, ofOneProduct(allRows), productId, [&](const sql_fundamentals::PreparedQuery& row) {
        if (!first.hasValue()) {
            first = read(row);
        }
    });
    return first;
}

/// The answer to a retrieval that found no row of the product: MissingEntity, with
/// "<entity> for product '<id>' is missing".
sql_fundamentals::EntityOperationResult missingEntity(std::string_view entity, const std::string& productId);

/// Runs the modification with the product id as its only parameter.
void deleteProductRows(sql_fundamentals::DatabaseSession& session, std::string_view modification,
                       const std::string& productId);

/// Runs the insertion whose "{}" stands for one group of placeholders per item (the groups joined
/// by "), ("), binding each item with bindItem(statement, item); as many statements as the limit of
/// bound variables needs. Does nothing without items.
template <typename Items, typename BindItem>
void insertInBatches(sql_fundamentals::DatabaseSession& session, std::string_view insertion, std::string_view group,
                     std::size_t variablesPerItem, const Items& items, BindItem&& bindItem)
{
    inBatches(items, itemsPerStatement(session, variablesPerItem, 0), [&](auto first, auto last, std::size_t count) {
        sql_fundamentals::WriteStatement statement(session);
        statement << fmt::format(fmt::runtime(insertion), repeatedPlaceholders(count, group, "), ("));
        for (auto item = first; item != last; ++item) {
            bindItem(statement, *item);
        }
        statement.execute();
    });
}

/// Runs the modification whose "{}" stands for one "?" per key, binding the product id and then
/// the keys in order; as many statements as the limit of bound variables needs. Does nothing
/// without keys.
template <typename Key>
void deleteListedRows(sql_fundamentals::DatabaseSession& session, std::string_view modification,
                      const std::string& productId, const std::vector<Key>& keys)
{
    inBatches(keys, itemsPerStatement(session, 1, 1), [&](auto first, auto last, std::size_t count) {
        sql_fundamentals::WriteStatement statement(session);
        statement << fmt::format(fmt::runtime(modification), repeatedPlaceholders(count, "?", ", "));
        statement, Poco::Data::Keywords::bind(sql_fundamentals::productIdValue(productId));
        for (auto key = first; key != last; ++key) {
            statement, Poco::Data::Keywords::bind(*key);
        }
        statement.execute();
    });
}

/// What the database holds for the product: an object of the configuration's type made from the
/// product id and loaded through the session.
template <typename Configuration>
Configuration loadStored(sql_fundamentals::DatabaseSession& session, const std::string& productId)
{
    Configuration stored(productId);
    session.retrieve(stored);
    return stored;
}

} // namespace holvex::product_management::internals
