#pragma once
// The row types of the databases: each loads, writes, deletes and tests itself through a session.
// Entities never open sessions, take locks or retry; the stream operations do that around them.

#include "storage/DatabaseErrors.h"

#include <string>
#include <typeinfo>

namespace holvex::sql_fundamentals {

class DatabaseSession;

struct EntityOperationResult {
    DatabaseOperationResult result = DatabaseOperationResult::None;
    /// Why the operation failed; empty on success.
    std::string message;
};

class Entity {
public:
    virtual ~Entity() = default;

    /// Replaces the entity's values by what the database holds for its key.
    virtual EntityOperationResult retrieve(DatabaseSession& session);
    virtual EntityOperationResult store(DatabaseSession& session) const;
    /// Throws when the row cannot be deleted.
    virtual void remove(DatabaseSession& session) const;
    virtual bool exists(DatabaseSession& session) const;
    /// Announces that the entity's stored data changed.
    virtual void notifyChanged() const {}

protected:
    Entity() = default;
    Entity(const Entity&) = default;
    Entity(Entity&&) = default;
    Entity& operator=(const Entity&) = default;
    Entity& operator=(Entity&&) = default;
};

/// The readable (demangled) name of a type, as used in messages.
std::string typeName(const std::type_info& type);

/// The name of the entity's dynamic class.
std::string typeName(const Entity& entity);

} // namespace holvex::sql_fundamentals
