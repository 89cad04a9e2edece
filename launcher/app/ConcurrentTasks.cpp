#include "launcher/app/ConcurrentTasks.h"

#include <exception>
#include <system_error>
#include <thread>

namespace orv::launcher_application {

void runConcurrently(const std::vector<std::function<void()>>& tasks)
{
    if (tasks.size() < 2 || std::thread::hardware_concurrency() == 1) {
        for (const auto& task : tasks) {
            task();
        }
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(tasks.size());
    for (const auto& task : tasks) {
        try {
            threads.emplace_back(task);
        } catch (const std::system_error&) {
            // Out of threads: the task still runs, only not beside the others.
            task();
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

std::string currentExceptionText()
{
    try {
        throw;
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "Unknown error.";
    }
}

} // namespace orv::launcher_application
