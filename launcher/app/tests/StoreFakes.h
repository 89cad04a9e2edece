#pragma once
// Store platforms that the game handler and goodies manager tests put in place of the real stores:
// each answers as the test says, and detectors meet at a rendezvous that shows whether they ran at
// the same time, or wait at a gate the test opens.

#include "foundation/SupportedPlatform.h"
#include "launcher/app/detection/DetectionPass.h"
#include "launcher/games/GameIdentifiers.h"
#include "launcher/games/StoreInterfaces.h"
#include "launcher/games/StoreRegistry.h"
#include "testing/Polling.h"

#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace app_test {

using Games = std::set<orv::environment::OrvGameId>;

/// Handles the thread's events until `done` holds or the limit passes; whether it holds.
inline bool handleEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    return testing_support::pollUntil(done, [] { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10); },
                                      limit);
}

/// Holds every arriving thread until the expected number have arrived (or a time-out passed).
class Rendezvous {
public:
    explicit Rendezvous(std::size_t expected) : expected_(expected) {}

    /// Whether all the others arrived while this one waited.
    bool arrive()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        condition_.notify_all();
        return condition_.wait_for(lock, std::chrono::seconds(3), [this] { return arrived_ >= expected_; });
    }

    /// How many arrivals saw all the others.
    std::size_t together() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return together_;
    }

    void recordTogether(bool met)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        together_ += met ? 1 : 0;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::size_t expected_;
    std::size_t arrived_ = 0;
    std::size_t together_ = 0;
};

/// Runs the body, after meeting the others at the rendezvous when there is one.
inline Games meetAndRun(Rendezvous* rendezvous, const std::function<Games()>& body)
{
    if (rendezvous != nullptr) {
        rendezvous->recordTogether(rendezvous->arrive());
    }
    return body();
}

/// The platform's entry in the list; throws std::logic_error when there is none.
inline orv::game_handling::StoreEntry& storeOf(orv::game_handling::StoreList& stores,
                                               const holvex::fundamentals::SupportedPlatform& platform)
{
    for (auto& store : stores) {
        if (store.platform == platform) {
            return store;
        }
    }
    throw std::logic_error("No store for the platform '" + platform.toString() + "'.");
}

class FakeDetector : public orv::game_handling::GameDetector {
public:
    using Body = std::function<Games(const holvex::fundamentals::AbortSignal&)>;

    FakeDetector(holvex::fundamentals::SupportedPlatform platform, std::function<Games()> body,
                 Rendezvous* rendezvous = nullptr)
        : platform_(std::move(platform)), rendezvous_(rendezvous)
    {
        body_ = [body = std::move(body)](const holvex::fundamentals::AbortSignal&) { return body(); };
    }
    /// A detector whose body sees the abort signal.
    FakeDetector(holvex::fundamentals::SupportedPlatform platform, Body body)
        : platform_(std::move(platform)), body_(std::move(body)), rendezvous_(nullptr)
    {
    }

    using GameDetector::detect;
    Games detect(const holvex::fundamentals::AbortSignal& abort) override
    {
        return meetAndRun(rendezvous_, [this, &abort] { return body_(abort); });
    }
    const holvex::fundamentals::SupportedPlatform& platform() const override { return platform_; }

private:
    holvex::fundamentals::SupportedPlatform platform_;
    Body body_;
    Rendezvous* rendezvous_;
};

class FakeLauncher : public orv::game_handling::GameLauncher {
public:
    FakeLauncher(holvex::fundamentals::SupportedPlatform platform,
                 std::function<void(const orv::environment::OrvGameId&)> body)
        : platform_(std::move(platform)), body_(std::move(body))
    {
    }

    void launch(const orv::environment::OrvGameId& game) override { body_(game); }
    const holvex::fundamentals::SupportedPlatform& platform() const override { return platform_; }

private:
    holvex::fundamentals::SupportedPlatform platform_;
    std::function<void(const orv::environment::OrvGameId&)> body_;
};

class FakeGoodiesHandler : public orv::game_handling::GoodiesHandler {
public:
    FakeGoodiesHandler(holvex::fundamentals::SupportedPlatform platform, std::function<Games()> body,
                       std::vector<std::string>* opened, Rendezvous* rendezvous = nullptr)
        : platform_(std::move(platform)), body_(std::move(body)), opened_(opened), rendezvous_(rendezvous)
    {
    }

    using GoodiesHandler::detect;
    Games detect(const holvex::fundamentals::AbortSignal&) override
    {
        found_ = meetAndRun(rendezvous_, body_);
        return found_;
    }
    void openGoodiesDirectory(const orv::environment::OrvGameId& game) override
    {
        if (failOpen) {
            throw std::runtime_error("The folder is gone.");
        }
        opened_->push_back(platform_.toString() + ":" + game.toStdString());
    }
    bool hasGoodies(const orv::environment::OrvGameId& game) const override { return found_.count(game) != 0; }
    const holvex::fundamentals::SupportedPlatform& platform() const override { return platform_; }

    bool failOpen = false;

private:
    holvex::fundamentals::SupportedPlatform platform_;
    std::function<Games()> body_;
    std::vector<std::string>* opened_;
    Rendezvous* rendezvous_;
    Games found_;
};

/// A gate that detectors wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;

    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void release()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
};

/// Opens the gate when the test leaves, however it leaves, and waits for the detections it held.
struct OpenedAtEnd {
    Gate& gate;
    ~OpenedAtEnd()
    {
        gate.release();
        handleEventsUntil([] { return orv::launcher_application::runningDetectionJobs() == 0; });
    }
};

/// The real list of stores with objects that answer as the test says: launches record
/// "<platform>:<game>" in `launched`, and the client's store is available as `database` says.
struct FakeStores {
    orv::game_handling::StoreList list = orv::game_handling::standardStores();
    std::vector<std::string> launched;
    bool database = false;
    bool failLaunch = false;

    FakeStores()
    {
        for (auto& store : list) {
            const holvex::fundamentals::SupportedPlatform platform = store.platform;
            store.launcher = [this, platform] { return launcher(platform); };
            store.detector = [this, platform] { return detector(platform); };
            if (store.available) {
                store.available = [this] { return database; };
            }
        }
    }
    FakeStores(const FakeStores&) = delete;
    FakeStores& operator=(const FakeStores&) = delete;

    orv::game_handling::StoreEntry& of(const holvex::fundamentals::SupportedPlatform& platform)
    {
        return storeOf(list, platform);
    }

    std::unique_ptr<orv::game_handling::GameLauncher> launcher(const holvex::fundamentals::SupportedPlatform& platform)
    {
        return std::make_unique<FakeLauncher>(platform, [this, platform](const orv::environment::OrvGameId& game) {
            if (failLaunch) {
                throw std::logic_error("The ORV Game ID '" + game.toStdString()
                                       + "' does not have a mapping to a Steam App ID.");
            }
            launched.push_back(platform.toString() + ":" + game.toStdString());
        });
    }

    std::unique_ptr<orv::game_handling::GameDetector> detector(const holvex::fundamentals::SupportedPlatform& platform)
    {
        return std::make_unique<FakeDetector>(platform, [] { return Games{}; });
    }
};

} // namespace app_test
