#pragma once
// Pieces that the configuration entities of a product share.

#include "storage/DatabaseSession.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace holvex::product_management::internals {

/// Whether the table has a row of the product: "SELECT COUNT(*) FROM <table> WHERE productId = ?
/// LIMIT 1;". The table name is one of the entities' own, never outside input.
bool hasProductRow(sql_fundamentals::DatabaseSession& session, std::string_view table, const std::string& productId);

/// Stores a bare Products row (no name, no parent) for the id unless one exists; an existing row
/// keeps its name and parent.
void ensureProductRow(sql_fundamentals::DatabaseSession& session, const std::string& productId);

/// count copies of the group joined by the separator ("?, ?" and "), (" give "?, ?), (?, ?").
std::string repeatedPlaceholders(std::size_t count, std::string_view group, std::string_view separator);

} // namespace holvex::product_management::internals
