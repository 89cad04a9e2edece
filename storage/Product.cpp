#include "storage/Product.h"

#include "storage/ColumnReaders.h"
#include "storage/DatabaseStream.h"

#include <Poco/Data/RecordSet.h>
#include <Poco/Nullable.h>

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace holvex::sql_fundamentals {

using Poco::Data::Keywords::bind;
using Poco::Data::Keywords::into;
using Poco::Data::Keywords::now;

Product::Product(std::string id, fundamentals::Optional<std::string> name, fundamentals::Optional<std::string> parentId)
    : id_(std::move(id)), name_(std::move(name)), parentId_(std::move(parentId))
{
    if (parentId_.hasValue() && parentId_.value() == id_) {
        throw error_handling::TracedError("The parent of a product cannot be itself.");
    }
}

EntityOperationResult Product::retrieve(DatabaseSession& session)
{
    if (id_.empty()) {
        return {DatabaseOperationResult::InvalidData, "Product ID cannot be empty when retrieving a product."};
    }
    ReadStatement statement(session);
    statement << "\nSELECT id, parentId, name\n\tFROM Products\n\tWHERE id = ?;\n\t\t", bind(productIdValue(id_)), now;
    Poco::Data::RecordSet records(statement);
    if (records.rowCount() == 0) {
        return {DatabaseOperationResult::MissingEntity, fmt::format("Entity for product '{}' is missing.", id_)};
    }
    const Poco::Data::Row& row = records.row(0);
    const auto parent = readNullableInt64(row, "parentId");
    fundamentals::Optional<std::string> parentText;
    if (parent.hasValue()) {
        parentText = productIdText(parent.value());
    }
    *this = Product(id_, readNullableText(row, "name"), std::move(parentText));
    return {DatabaseOperationResult::Retrieved, {}};
}

EntityOperationResult Product::store(DatabaseSession& session) const
{
    if (id_.empty()) {
        return {DatabaseOperationResult::InvalidData, "Product ID cannot be empty when storing a product."};
    }
    if (parentId_.hasValue() && parentId_.value() == id_) {
        return {DatabaseOperationResult::InvalidData, "The parent ID cannot be the same as the product ID."};
    }
    Poco::Nullable<std::int64_t> parentValue;
    if (parentId_.hasValue()) {
        parentValue = static_cast<std::int64_t>(productIdValue(parentId_.value()));
    }
    if (exists(session)) {
        // The stored row stays as it is; loading it checks that it is a valid product.
        Product stored(id_);
        session.retrieve(stored);
        return {DatabaseOperationResult::AlreadyUpToDate, {}};
    }
    if (!parentValue.isNull()) {
        const Product parent(productIdText(parentValue.value()));
        if (!hasEntry(session, parent)) {
            session.store(parent);
        }
    }
    WriteStatement statement(session);
    statement << "\nINSERT INTO Products(id, parentId, name)\n\tVALUES(:id, :parentId, :name);\n\t\t",
        bind(productIdValue(id_)), bind(parentValue), bind(nullableValue(name_)), now;
    return {DatabaseOperationResult::Inserted, {}};
}

bool Product::exists(DatabaseSession& session) const
{
    if (id_.empty()) {
        return false;
    }
    std::uint32_t count = 0;
    ReadStatement statement(session);
    statement << "\nSELECT COUNT(id) FROM Products\n\tWHERE id = :id;\n\t\t", bind(productIdValue(id_)), into(count),
        now;
    return count > 0;
}

} // namespace holvex::sql_fundamentals
