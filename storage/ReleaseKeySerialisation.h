#pragma once
// One row of the desktop client's ReleaseKeys table: a game's release key, which every row that
// names a game by its key refers to.

#include "foundation/GameReleaseKey.h"
#include "storage/Entity.h"

namespace holvex::sql_fundamentals {

class GameReleaseKeySerialisation : public Entity {
public:
    explicit GameReleaseKeySerialisation(const fundamentals::GameReleaseKey& key);

    /// Inserts the key's row unless it exists. A key of the "unknown" platform or without a
    /// product id is InvalidData and writes nothing.
    EntityOperationResult store(DatabaseSession& session) const override;
    /// Deletes the key's row; throws GeneralDatabaseError unless exactly one row went.
    void remove(DatabaseSession& session) const override;
    bool exists(DatabaseSession& session) const override;

    const fundamentals::GameReleaseKey& key() const noexcept { return key_; }

private:
    fundamentals::GameReleaseKey key_;
};

} // namespace holvex::sql_fundamentals
