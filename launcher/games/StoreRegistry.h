#pragma once
// The store platforms the launcher supports, as one list: each entry says how to build the store's
// objects of StoreInterfaces.h and when the store is there at all. The game handler and the goodies
// manager of the launcher application walk the list; they know no store by name. A store is its
// own handling files (its classes and, unless a lower library needs it too, its platform constant)
// plus one entry in standardStores().
//
// How the list is walked (the same rules for every entry):
// - Whether a store is available is asked once by each walker that builds something of it, before
//   it builds anything. An unavailable store gets no launcher, no detector and no goodies handler;
//   the game handler logs its unavailableLine at debug where its detector would have been built.
// - Launchers are all built first, in list order, then the detectors in list order. A detector
//   whose building throws leaves its store out: its launcher is taken away again (the launchers and
//   the detectors name the same platforms), after the warning "Failed to create the games detector
//   for '<platform>': <error> The platform is left out.".
// - Goodies handlers are built, and asked for a game's goodies, in ascending goodiesPlace (list
//   order among equal places).
// - A factory left empty means the store has no such object. The factories run on the thread that
//   builds the walker, once per walker.

#include "foundation/SupportedPlatform.h"
#include "launcher/games/StoreInterfaces.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orv::game_handling {

struct StoreEntry {
    template <typename T>
    using Factory = std::function<std::unique_ptr<T>()>;

    explicit StoreEntry(holvex::fundamentals::SupportedPlatform storePlatform) : platform(std::move(storePlatform)) {}

    /// The platform that the store's objects answer with.
    holvex::fundamentals::SupportedPlatform platform;
    /// Whether the store is there; empty: always.
    std::function<bool()> available;
    /// The debug line of an unavailable store.
    std::string unavailableLine;
    Factory<GameLauncher> launcher;
    Factory<GameDetector> detector;
    Factory<GoodiesHandler> goodiesHandler;
    /// The goodies handler's place among the others: a lower place is asked first.
    int goodiesPlace = 0;
};

using StoreList = std::vector<StoreEntry>;

/// The real stores, in the order the game handler builds them: Epic Games, Origin, Steam, then the
/// desktop client (available only when its database exists). Goodies: Steam's handler, then Epic's.
StoreList standardStores();

} // namespace orv::game_handling
