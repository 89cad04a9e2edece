#pragma once
// A process-wide object created on first use (a thread-safe function-local static) and destroyed at
// process exit. The base also holds a mutex of the given type for the derived class's own use.

namespace holvex::fundamentals {

template <typename T, typename Mutex>
class Singleton {
public:
    /// The process-wide object, constructed on the first call.
    static T& instance()
    {
        static T object;
        return object;
    }

    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

protected:
    Singleton() = default;
    ~Singleton() = default;

    Mutex& singletonMutex() noexcept { return mutex_; }

private:
    Mutex mutex_;
};

} // namespace holvex::fundamentals
