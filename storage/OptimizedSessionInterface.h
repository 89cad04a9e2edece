#pragma once
// A session object that holds something for its session's sake (a transaction, a lock) and can
// give it back early and take it again.

namespace holvex::sql_fundamentals {

class DatabaseSession;

class OptimizedSessionInterface {
public:
    virtual ~OptimizedSessionInterface() = default;

    virtual DatabaseSession& session() = 0;
    /// Gives back early what the object holds for the session's sake.
    virtual void releaseEarly() = 0;
    /// Takes it again.
    virtual void retake() = 0;

protected:
    OptimizedSessionInterface() = default;
    OptimizedSessionInterface(const OptimizedSessionInterface&) = default;
    OptimizedSessionInterface& operator=(const OptimizedSessionInterface&) = default;
};

} // namespace holvex::sql_fundamentals
