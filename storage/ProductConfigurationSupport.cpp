#include "storage/ProductConfigurationSupport.h"

#include "storage/ColumnReaders.h"
#include "storage/DatabaseStream.h"
#include "storage/PreparedQuery.h"
#include "storage/Product.h"

#include <Poco/Data/SQLite/Utility.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>

namespace holvex::product_management::internals {

using Poco::Data::Keywords::bind;
using Poco::Data::Keywords::into;
using Poco::Data::Keywords::now;

std::string productRowCountText(std::string_view table)
{
    return fmt::format("SELECT COUNT(*) FROM {} WHERE productId = ? LIMIT 1;", table);
}

bool hasProductRow(sql_fundamentals::DatabaseSession& session, std::string_view table, const std::string& productId)
{
    sql_fundamentals::PreparedQuery query(session, productRowCountText(table));
    return query.count(sql_fundamentals::productIdValue(productId)) != 0;
}

void ensureProductRow(sql_fundamentals::DatabaseSession& session, const std::string& productId)
{
    const sql_fundamentals::Product product(productId);
    if (!sql_fundamentals::hasEntry(session, product)) {
        session.store(product);
    }
}

std::string repeatedPlaceholders(std::size_t count, std::string_view group, std::string_view separator)
{
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        if (index > 0) {
            text += separator;
        }
        text += group;
    }
    return text;
}

std::size_t itemsPerStatement(sql_fundamentals::DatabaseSession& session, std::size_t variablesPerItem,
                              std::size_t otherVariables)
{
    // Asked of the connection: builds of SQLite differ (999 in old ones, 32766 or more in newer ones).
    const int limit = sqlite3_limit(Poco::Data::SQLite::Utility::dbHandle(session), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    const std::size_t available = limit > 0 ? static_cast<std::size_t>(limit) : 0;
    if (variablesPerItem == 0 || available <= otherVariables) {
        return 1;
    }
    return std::max<std::size_t>(1, (available - otherVariables) / variablesPerItem);
}

std::string ofOneProduct(const std::string& allRows, std::string_view column)
{
    return fmt::format("{} WHERE {} = ?;", allRows, column);
}

sql_fundamentals::EntityOperationResult missingEntity(std::string_view entity, const std::string& productId)
{
    return {sql_fundamentals::DatabaseOperationResult::MissingEntity,
            fmt::format("{} for product '{}' is missing", entity, productId)};
}

void deleteProductRows(sql_fundamentals::DatabaseSession& session, std::string_view modification,
                       const std::string& productId)
{
    sql_fundamentals::WriteStatement statement(session);
    statement << modification, bind(sql_fundamentals::productIdValue(productId)), now;
}

} // namespace holvex::product_management::internals
