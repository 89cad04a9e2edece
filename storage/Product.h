#pragma once
// One row of the desktop client's Products table: a product id with an optional name and an
// optional parent product (the base game of a downloadable content).

#include "foundation/Optional.h"
#include "storage/Entity.h"

#include <string>

namespace holvex::sql_fundamentals {

class Product : public Entity {
public:
    /// Throws TracedError "The parent of a product cannot be itself." when the parent id is the id.
    explicit Product(std::string id, fundamentals::Optional<std::string> name = {},
                     fundamentals::Optional<std::string> parentId = {});

    /// Loads name and parent of the id; MissingEntity when there is no row.
    EntityOperationResult retrieve(DatabaseSession& session) override;
    /// Inserts the row (and first a bare row for a missing parent). An existing row is never
    /// changed: it answers AlreadyUpToDate whatever name or parent this product carries.
    EntityOperationResult store(DatabaseSession& session) const override;
    bool exists(DatabaseSession& session) const override;

    const std::string& id() const noexcept { return id_; }
    const fundamentals::Optional<std::string>& name() const noexcept { return name_; }
    const fundamentals::Optional<std::string>& parentId() const noexcept { return parentId_; }

private:
    std::string id_;
    fundamentals::Optional<std::string> name_;
    fundamentals::Optional<std::string> parentId_;
};

} // namespace holvex::sql_fundamentals
