#pragma once
// Named background operations for an owner that lives on one thread (the launcher's main thread).
//
// The owner submits a function that computes a result together with a result and an error
// handler. The function runs on a thread of its own; at most `limit` functions run at once and the
// rest wait in submission order. Results and errors are handed to the handlers only when the owner
// pumps the executor with processOperations, on the pumping thread. Every function receives an
// abort signal that the executor raises when it shuts down.

#include "foundation/AbortSignal.h"

#include <Poco/UUID.h>

#include <fmt/ostream.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace holvex::scheduling {

class OperationExecutor {
public:
    using ErrorHandler = std::function<void(const std::exception&)>;

    /// One submitted operation: its id, its name, its abort signal and whether its outcome was seen.
    class BasicOperation {
    public:
        BasicOperation(Poco::UUID id, std::string name);
        BasicOperation(const BasicOperation&) = delete;
        BasicOperation& operator=(const BasicOperation&) = delete;
        virtual ~BasicOperation();

        /// Launches the function on a thread of its own.
        virtual void start() = 0;
        /// Waits up to the timeout for the outcome; once it is there, marks the operation finished
        /// and, unless it was aborted, hands the outcome to the handlers.
        virtual void poll(std::chrono::milliseconds timeout) = 0;

        /// Raises the abort signal: the function should return promptly, and no handler runs.
        void abort(fundamentals::AbortReason reason);

        const Poco::UUID& id() const noexcept { return id_; }
        const std::string& name() const noexcept { return name_; }
        bool isFinished() const noexcept { return finished_.load(); }
        bool isAborted() const noexcept;

    protected:
        /// Calls the error handler; whatever the handler itself throws is logged and swallowed, so
        /// one faulty handler never stops the pump.
        static void deliverError(const ErrorHandler& onError, const std::exception& error,
                                 const std::string& name, const Poco::UUID& id) noexcept;

        const Poco::UUID id_;
        const std::string name_;
        fundamentals::AbortSignal abortSignal_;
        std::atomic<bool> finished_{false};
    };

    template <typename T>
    class Operation final : public BasicOperation {
    public:
        using Function = std::function<T(const fundamentals::AbortSignal&)>;
        using ResultHandler = std::function<void(T&&)>;

        Operation(Poco::UUID id, std::string name, Function operation, ResultHandler onResult,
                  ErrorHandler onError)
            : BasicOperation(id, std::move(name)), operation_(std::move(operation)),
              onResult_(std::move(onResult)), onError_(std::move(onError))
        {
        }

        /// Waits for a function still running: it uses this operation's abort signal and function.
        ~Operation() override
        {
            if (future_.valid()) {
                future_.wait();
            }
        }

        void start() override
        {
            try {
                future_ = std::async(std::launch::async,
                                     [this]() -> T { return operation_(std::as_const(abortSignal_)); });
            } catch (const std::system_error&) {
                // No thread to run it on: the failure becomes the operation's outcome, delivered
                // to the error handler by the pump like any other.
                std::promise<T> failed;
                failed.set_exception(std::current_exception());
                future_ = failed.get_future();
            }
        }

        void poll(std::chrono::milliseconds timeout) override
        {
            if (!future_.valid() || finished_.load()) {
                return;
            }
            if (future_.wait_for(timeout) != std::future_status::ready) {
                return;
            }
            finished_.store(true);
            if (isAborted()) {
                return;
            }
            // A handler may pump the executor again, which removes and destroys this finished
            // operation: from here on only locals are used.
            std::future<T> future = std::move(future_);
            ResultHandler onResult = std::move(onResult_);
            ErrorHandler onError = std::move(onError_);
            const std::string name = name_;
            const Poco::UUID id = id_;
            try {
                T value = future.get();
                onResult(std::move(value));
            } catch (const std::exception& error) {
                deliverError(onError, error, name, id);
            } catch (...) {
                // Whatever else is thrown is a failure too: it must not escape the pump, and the
                // owner still gets its answer.
                deliverError(onError, std::runtime_error("The operation threw an unknown error."), name, id);
            }
        }

    private:
        std::future<T> future_;
        Function operation_;
        ResultHandler onResult_;
        ErrorHandler onError_;
    };

    /// limit: most operations running at the same time; 0 counts as 1.
    OperationExecutor(std::string name, std::uint8_t limit);
    OperationExecutor(const OperationExecutor&) = delete;
    OperationExecutor& operator=(const OperationExecutor&) = delete;
    /// Shuts down unless that was done already.
    ~OperationExecutor();

    /// Submits an operation and returns its id, or the nil id when the executor is shutting down
    /// (then nothing runs and no handler is called). The operation starts at once when nothing is
    /// waiting and fewer than the limit run; otherwise it waits behind the earlier submissions.
    template <typename T>
    Poco::UUID execute(std::string name, typename Operation<T>::Function operation,
                       typename Operation<T>::ResultHandler onResult, ErrorHandler onError);

    /// The pump: delivers the outcome of every finished operation to its handlers on the calling
    /// thread, discards finished operations and starts waiting ones while below the limit. Returns
    /// at once when another thread holds the executor.
    void processOperations();

    /// Aborts every running operation and waits for each, discards the waiting ones; from then on
    /// every submission is dropped.
    void shutdown();

    /// Raises the abort signal of one running or waiting operation. Its handlers are never called;
    /// it is discarded by the first pump that finds its function returned. False for unknown ids.
    bool abort(const Poco::UUID& id, fundamentals::AbortReason reason);

    /// Whether the id is among the running or the waiting operations.
    bool isScheduled(const Poco::UUID& id) const;

    std::size_t runningOperationCount() const;
    std::size_t pendingOperationCount() const;

    /// Holds the executor's (recursive) mutex, so that counts and the text form can be read as one
    /// consistent picture.
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock<std::recursive_mutex>(mutex_); }

    const std::string& name() const noexcept { return name_; }
    std::uint8_t limit() const noexcept { return limit_; }

    friend std::ostream& operator<<(std::ostream& stream, const OperationExecutor& executor);

private:
    bool refuseWhenShuttingDown(const std::string& operationName);
    void enqueue(std::unique_ptr<BasicOperation> operation);
    static Poco::UUID newId();

    const std::string name_;
    const std::uint8_t limit_;
    std::map<Poco::UUID, std::unique_ptr<BasicOperation>> running_;
    std::deque<std::unique_ptr<BasicOperation>> pending_;
    mutable std::recursive_mutex mutex_;
    std::atomic<bool> shuttingDown_{false};
};

/// "name(id) -- Is [Not ]Finished -- Is [Not ]Aborted"
std::ostream& operator<<(std::ostream& stream, const OperationExecutor::BasicOperation& operation);

template <typename T>
Poco::UUID OperationExecutor::execute(std::string name, typename Operation<T>::Function operation,
                                      typename Operation<T>::ResultHandler onResult, ErrorHandler onError)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (refuseWhenShuttingDown(name)) {
        return Poco::UUID::null();
    }
    const Poco::UUID id = newId();
    enqueue(std::make_unique<Operation<T>>(id, std::move(name), std::move(operation), std::move(onResult),
                                           std::move(onError)));
    return id;
}

} // namespace holvex::scheduling

template <>
struct fmt::formatter<holvex::scheduling::OperationExecutor> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<holvex::scheduling::OperationExecutor::BasicOperation> : fmt::ostream_formatter {};
