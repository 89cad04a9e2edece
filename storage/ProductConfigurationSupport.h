#pragma once
// Pieces that the configuration entities of a product share.

#include "storage/ColumnReaders.h"
#include "storage/DatabaseSession.h"
#include "storage/DatabaseStream.h"

#include <Poco/Data/RecordSet.h>

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace holvex::product_management::internals {

/// Whether the table has a row of the product: "SELECT COUNT(*) FROM <table> WHERE productId = ?
/// LIMIT 1;". The table name is one of the entities' own, never outside input.
bool hasProductRow(sql_fundamentals::DatabaseSession& session, std::string_view table, const std::string& productId);

/// Stores a bare Products row (no name, no parent) for the id unless one exists; an existing row
/// keeps its name and parent.
void ensureProductRow(sql_fundamentals::DatabaseSession& session, const std::string& productId);

/// count copies of the group joined by the separator ("?, ?" and "), (" give "?, ?), (?, ?").
std::string repeatedPlaceholders(std::size_t count, std::string_view group, std::string_view separator);

/// Runs the query with the product id as its only parameter and answers its rows.
Poco::Data::RecordSet selectProductRows(sql_fundamentals::DatabaseSession& session, std::string_view query,
                                        const std::string& productId);

/// Runs the modification with the product id as its only parameter.
void deleteProductRows(sql_fundamentals::DatabaseSession& session, std::string_view modification,
                       const std::string& productId);

/// Runs the modification whose "{}" stands for one "?" per key, binding the product id and then
/// the keys in order. Does nothing without keys.
template <typename Key>
void deleteListedRows(sql_fundamentals::DatabaseSession& session, std::string_view modification,
                      const std::string& productId, const std::vector<Key>& keys)
{
    if (keys.empty()) {
        return;
    }
    sql_fundamentals::WriteStatement statement(session);
    statement << fmt::format(fmt::runtime(modification), repeatedPlaceholders(keys.size(), "?", ", "));
    statement, Poco::Data::Keywords::bind(sql_fundamentals::productIdValue(productId));
    for (const Key& key : keys) {
        statement, Poco::Data::Keywords::bind(key);
    }
    statement.execute();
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
