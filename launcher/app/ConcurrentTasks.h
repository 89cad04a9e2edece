#pragma once
// Runs a handful of independent jobs at the same time and waits for all of them: the store
// detections of one pass, each reading another program's files.

#include <functional>
#include <string>
#include <vector>

namespace orv::launcher_application {

/// Runs every task on a thread of its own and returns once all have finished. With fewer than two
/// tasks or a single hardware thread they run one after another on the calling thread, and so does a
/// task whose thread cannot be started. Tasks must not throw.
void runConcurrently(const std::vector<std::function<void()>>& tasks);

/// Runs work(*item) for every owned item of the container, as runConcurrently runs its tasks.
template <typename Owners, typename Work>
void runForEachConcurrently(const Owners& owners, const Work& work)
{
    std::vector<std::function<void()>> tasks;
    tasks.reserve(owners.size());
    for (const auto& owner : owners) {
        tasks.emplace_back([&work, item = owner.get()] { work(*item); });
    }
    runConcurrently(tasks);
}

/// The text of the exception being handled: what() of a standard exception, "Unknown error."
/// for anything else. Call it inside a catch block only.
std::string currentExceptionText();

} // namespace orv::launcher_application
