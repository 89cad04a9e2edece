#include "storage/ProductConfigurationSupport.h"

#include "storage/ColumnReaders.h"
#include "storage/DatabaseStream.h"
#include "storage/Product.h"

#include <cstdint>

namespace holvex::product_management::internals {

using Poco::Data::Keywords::bind;
using Poco::Data::Keywords::into;
using Poco::Data::Keywords::now;

bool hasProductRow(sql_fundamentals::DatabaseSession& session, std::string_view table, const std::string& productId)
{
    std::uint32_t count = 0;
    sql_fundamentals::ReadStatement statement(session);
    statement << "SELECT COUNT(*) FROM " << table << " WHERE productId = ? LIMIT 1;",
        bind(sql_fundamentals::productIdValue(productId)), into(count), now;
    return count != 0;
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

Poco::Data::RecordSet selectProductRows(sql_fundamentals::DatabaseSession& session, std::string_view query,
                                        const std::string& productId)
{
    sql_fundamentals::ReadStatement statement(session);
    statement << query, bind(sql_fundamentals::productIdValue(productId)), now;
    return Poco::Data::RecordSet(statement);
}

void deleteProductRows(sql_fundamentals::DatabaseSession& session, std::string_view modification,
                       const std::string& productId)
{
    sql_fundamentals::WriteStatement statement(session);
    statement << modification, bind(sql_fundamentals::productIdValue(productId)), now;
}

} // namespace holvex::product_management::internals
