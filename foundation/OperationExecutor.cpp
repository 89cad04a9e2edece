/*
 * Runs a limited number of operations at once and keeps the rest in a queue, first in, first out.
 * enqueue starts an operation or postpones it; after that, progress depends on repeated calls to
 * processOperations, which polls what runs, removes what has finished and fills the freed slots
 * from the queue. One recursive mutex guards the running map and the queue, so handlers called
 * during a poll may call back into the executor. Shutdown aborts the running operations and
 * discards the waiting ones.
 */
#include "foundation/OperationExecutor.h"

#include "logging/LogTemplate.h"

#include <Poco/UUIDGenerator.h>

#include <algorithm>
#include <vector>

namespace holvex::scheduling {

namespace {

constexpr std::string_view channel = "OperationExecutor";
constexpr std::chrono::milliseconds pumpPollTimeout{5};
constexpr std::chrono::milliseconds shutdownPollTimeout{5000};

} // namespace

OperationExecutor::BasicOperation::BasicOperation(Poco::UUID id, std::string name)
    : id_(id), name_(std::move(name))
{
}

OperationExecutor::BasicOperation::~BasicOperation() = default;

// Only raises the signal. The operation keeps its place in the running map or the queue until a
// pump or the shutdown removes it, and a postponed one is still started in its turn.
void OperationExecutor::BasicOperation::abort(fundamentals::AbortReason reason)
{
    logging::logChannelInformation(channel, "Aborting operation '{}' due to '{}'.", id_.toString(), reason);
    abortSignal_.abort(reason);
}

bool OperationExecutor::BasicOperation::isAborted() const noexcept
{
    return abortSignal_.isAborted();
}

// An exception leaving this noexcept function would end the process, so whatever the handler
// throws is logged and dropped here.
void OperationExecutor::BasicOperation::deliverError(const ErrorHandler& onError, const std::exception& error,
                                                     const std::string& name, const Poco::UUID& id) noexcept
{
    try {
        onError(error);
    } catch (const std::exception& handlerError) {
        logging::logError("The error handler of operation '{}' ({}) threw an error: {}", name, id.toString(),
                          handlerError.what());
    } catch (...) {
        logging::logError("The error handler of operation '{}' ({}) threw an unknown error.", name,
                          id.toString());
    }
}

std::ostream& operator<<(std::ostream& stream, const OperationExecutor::BasicOperation& operation)
{
    return stream << operation.name() << "(" << operation.id().toString() << ") -- "
                  << (operation.isFinished() ? "Is Finished" : "Is Not Finished") << " -- "
                  << (operation.isAborted() ? "Is Aborted" : "Is Not Aborted");
}

// A limit of 0 becomes 1, since with no slots nothing would ever start.
OperationExecutor::OperationExecutor(std::string name, std::uint8_t limit)
    : name_(std::move(name)), limit_(std::max<std::uint8_t>(limit, 1))
{
}

OperationExecutor::~OperationExecutor()
{
    if (!shuttingDown_.load()) {
        shutdown();
    }
}

Poco::UUID OperationExecutor::newId()
{
    static Poco::UUIDGenerator& generator = Poco::UUIDGenerator::defaultGenerator();
    return generator.createRandom();
}

// True tells the caller to drop the operation; the refusal has then been logged.
bool OperationExecutor::refuseWhenShuttingDown(const std::string& operationName)
{
    if (!shuttingDown_.load()) {
        return false;
    }
    logging::logChannelInformation(channel, "The executor '{}' dropped '{}' because it's shutting down.", name_,
                                   operationName);
    return true;
}

// Takes no lock itself although it changes both containers, so the caller must hold mutex_. With a
// limit of 2 and two operations running, a third is queued.
void OperationExecutor::enqueue(std::unique_ptr<BasicOperation> operation)
{
    // Nothing overtakes waiting work, even when a slot is free.
    if (!pending_.empty() || running_.size() >= limit_) {
        logging::logChannelDebug(channel, "The executor '{}' is postponing operation '{}' ({}). Currently {} pending.",
                                 name_, operation->name(), operation->id().toString(), pending_.size());
        pending_.push_back(std::move(operation));
        return;
    }
    logging::logChannelDebug(channel, "The executor '{}' is immediately starting operation '{}' ({}).", name_,
                             operation->name(), operation->id().toString());
    // The map takes over the pointer while the object stays where it is, so the reference remains
    // valid after the move. Registering before start() lets a lookup by id find the operation
    // while it starts.
    BasicOperation& started = *operation;
    running_.emplace(started.id(), std::move(operation));
    started.start();
}

void OperationExecutor::processOperations()
{
    // When another thread holds the lock, this call does nothing instead of waiting; a later call
    // catches up. A nested call on the same thread gets the lock again.
    std::unique_lock<std::recursive_mutex> guard(mutex_, std::try_to_lock);
    if (!guard.owns_lock()) {
        return;
    }

    // Handlers run on this thread and may submit, pump or shut down again (the mutex is
    // recursive), which changes the map: walk a copy of the ids and look each one up.
    std::vector<Poco::UUID> ids;
    ids.reserve(running_.size());
    for (const auto& entry : running_) {
        ids.push_back(entry.first);
    }
    for (const Poco::UUID& id : ids) {
        // A handler run by an earlier poll may have pumped again and removed this operation, so a
        // missing id is normal.
        const auto found = running_.find(id);
        if (found != running_.end()) {
            // The timeout is given to each operation separately: with four running, the allowances
            // of one pump add up to 20 ms.
            found->second->poll(pumpPollTimeout);
        }
    }

    for (auto entry = running_.begin(); entry != running_.end();) {
        if (entry->second->isFinished()) {
            // erase destroys the operation and returns the next entry, which keeps the walk valid.
            entry = running_.erase(entry);
        } else {
            ++entry;
        }
    }

    // With a limit of 3, one operation running and four pending, this starts two and leaves two in
    // the queue.
    while (running_.size() < limit_ && !pending_.empty()) {
        std::unique_ptr<BasicOperation> operation = std::move(pending_.front());
        pending_.pop_front();
        logging::logChannelDebug(channel,
                                 "The executor '{}' is starting postponed operation '{}' ({}). There remain {} pending operations.",
                                 name_, operation->name(), operation->id().toString(), pending_.size());
        operation->start();
        const Poco::UUID id = operation->id();
        running_.emplace(id, std::move(operation));
    }
}

void OperationExecutor::shutdown()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Set before any operation is polled, so that work submitted by a handler during the shutdown
    // can already be refused.
    shuttingDown_.store(true);
    for (const auto& entry : running_) {
        entry.second->abort(fundamentals::AbortReason::ClientShutdown);
        // Operations are aborted and polled one after the other, each with its own 5 seconds, so
        // three running ones have 15 seconds between them.
        entry.second->poll(shutdownPollTimeout);
    }
    // Destroying a running operation waits for its function to return.
    auto running = std::move(running_);
    // A moved-from container has no guaranteed content, so it is cleared explicitly. Both members
    // are empty before the first operation is destroyed, and code reached from a destructor finds
    // no work here.
    running_.clear();
    auto pending = std::move(pending_);
    pending_.clear();
    running.clear();
    // Waiting operations are destroyed here without being aborted or polled by the shutdown.
    pending.clear();
}

// True means the signal was raised, not that the operation has stopped. False means the id is
// neither running nor pending, as after a finished operation was removed.
bool OperationExecutor::abort(const Poco::UUID& id, fundamentals::AbortReason reason)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const auto found = running_.find(id);
    if (found != running_.end()) {
        found->second->abort(reason);
        return true;
    }
    for (const auto& operation : pending_) {
        if (operation->id() == id) {
            operation->abort(reason);
            return true;
        }
    }
    return false;
}

// A finished operation still counts as scheduled until a pump removes it from the running map.
bool OperationExecutor::isScheduled(const Poco::UUID& id) const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (running_.count(id) != 0) {
        return true;
    }
    return std::any_of(pending_.begin(), pending_.end(),
                       [&id](const std::unique_ptr<BasicOperation>& operation) { return operation->id() == id; });
}

// Includes finished operations that no pump has removed yet; they occupy their slots until then.
std::size_t OperationExecutor::runningOperationCount() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return running_.size();
}

std::size_t OperationExecutor::pendingOperationCount() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return pending_.size();
}

std::ostream& operator<<(std::ostream& stream, const OperationExecutor& executor)
{
    // Held for the whole output, so both lists show the same moment.
    std::lock_guard<std::recursive_mutex> guard(executor.mutex_);
    stream << "Executor '" << executor.name_ << "'\nExecuting Operations:\n";
    for (const auto& entry : executor.running_) {
        stream << '\t' << *entry.second << '\n';
    }
    stream << "Pending Operations:\n";
    for (const auto& operation : executor.pending_) {
        stream << '\t' << *operation << '\n';
    }
    return stream;
}

} // namespace holvex::scheduling
