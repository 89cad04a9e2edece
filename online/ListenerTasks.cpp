#include "online/ListenerTasks.h"

#include <exception>
#include <utility>

namespace holvex::http::internals {

namespace {

/// Joins each thread, or lets it go when it is the calling one (a task that destroyed its client).
void joinAll(std::list<std::thread>& threads)
{
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

} // namespace

ListenerTasks::~ListenerTasks()
{
    std::list<std::thread> threads;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    joinAll(threads);
}

bool ListenerTasks::run(std::function<void()> task, std::string& why)
{
    std::list<std::thread> ended;
    bool taken = true;
    {
        const std::lock_guard lock(mutex_);
        // Each task waiting has an idle thread of its own; otherwise a new thread takes this one,
        // and the threads that ended meanwhile are joined, whether or not an owner releases them.
        if (idle_ <= tasks_.size()) {
            takeEnded(ended);
            try {
                threads_.emplace_back([this] { loop(); });
            } catch (const std::exception& error) {
                why = error.what();
                taken = false;
            }
        }
        if (taken) {
            tasks_.push_back(std::move(task));
            ++pending_;
            wake_.notify_one();
        }
    }
    // Joined on refusal too: a thread destroyed unjoined would end the process.
    joinAll(ended);
    return taken;
}

void ListenerTasks::release()
{
    std::list<std::thread> ended;
    {
        const std::lock_guard lock(mutex_);
        takeEnded(ended);
    }
    joinAll(ended);
}

void ListenerTasks::takeEnded(std::list<std::thread>& ended)
{
    for (const std::thread::id id : ended_) {
        for (auto thread = threads_.begin(); thread != threads_.end(); ++thread) {
            if (thread->get_id() == id) {
                ended.splice(ended.end(), threads_, thread);
                break;
            }
        }
    }
    ended_.clear();
}

std::size_t ListenerTasks::pending() const
{
    const std::lock_guard lock(mutex_);
    return pending_;
}

void ListenerTasks::loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!tasks_.empty()) {
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                // The task logs what it throws; nothing of it may end the thread.
            }
            task = nullptr;
            lock.lock();
            --pending_;
            continue;
        }
        if (stopping_) {
            break;
        }
        ++idle_;
        const bool woken = wake_.wait_for(lock, idleLimit, [this] { return !tasks_.empty() || stopping_; });
        --idle_;
        if (!woken) {
            break;
        }
    }
    ended_.push_back(std::this_thread::get_id());
}

} // namespace holvex::http::internals
