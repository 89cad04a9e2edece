#include "storage/Entity.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace holvex::sql_fundamentals {

namespace {

[[noreturn]] void notImplemented(const Entity& entity, const char* operation)
{
    throw std::logic_error("Entity '" + typeName(entity) + "' does not implement " + operation + ".");
}

} // namespace

EntityOperationResult Entity::retrieve(DatabaseSession&)
{
    notImplemented(*this, "retrieve");
}

EntityOperationResult Entity::store(DatabaseSession&) const
{
    notImplemented(*this, "store");
}

void Entity::remove(DatabaseSession&) const
{
    notImplemented(*this, "remove");
}

bool Entity::exists(DatabaseSession&) const
{
    notImplemented(*this, "exists");
}

std::string typeName(const std::type_info& type)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                    std::free);
    if (status == 0 && demangled) {
        return demangled.get();
    }
    return type.name();
}

std::string typeName(const Entity& entity)
{
    return typeName(typeid(entity));
}

} // namespace holvex::sql_fundamentals
