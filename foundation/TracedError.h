#pragma once
// The base of every error the programs throw: a message, the text of the exception that caused it,
// the chain of the causes' types and the call stack captured when the error was built.

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

namespace holvex::error_handling {

class TracedError : public std::exception {
public:
    static constexpr std::uint16_t maxFrames = 128;

    explicit TracedError(std::string message);
    TracedError(const std::exception& rootException, std::string message);
    TracedError(const TracedError& other);
    TracedError& operator=(const TracedError&) = delete;
    ~TracedError() override;

    /// The report: message, root exception when there is one, and the symbolised stack. Built on
    /// the first call and kept, so every call answers the same text, valid as long as the error.
    /// Never throws: should the report itself fail to build, the plain message is answered.
    const char* what() const noexcept override;

    const std::string& message() const noexcept { return message_; }
    const std::string& rootException() const noexcept { return rootException_; }
    const std::vector<const std::type_info*>& exceptionTypes() const noexcept { return exceptionTypes_; }
    std::uint16_t frameCount() const noexcept { return frameCount_; }
    /// A captured return address, innermost first; index below frameCount().
    const void* frame(std::uint16_t index) const noexcept { return frames_[index]; }

private:
    std::string message_;
    std::string rootException_;
    std::vector<const std::type_info*> exceptionTypes_;
    // The two caches, each filled once on the first what() under its process-wide mutex (the stack
    // text under the stack-trace mutex, the report under the report mutex) and never changed after.
    mutable std::string stackTraceText_;
    mutable std::string report_;
    mutable bool stackTraceBuilt_ = false;
    mutable bool reportBuilt_ = false;
    std::array<void*, maxFrames> frames_{};
    std::uint16_t frameCount_ = maxFrames;
    std::uint16_t framesToSkip_ = 2;
};

/// The message of an error for a log line: a traced error's own message, without the stack that
/// its what() report carries (building that report symbolises the stack, which is slow), else
/// what().
std::string messageOf(const std::exception& error);

/// A failure after which the program cannot go on.
class NonRecoverableErrorNotification : public TracedError {
public:
    explicit NonRecoverableErrorNotification(const std::string& message) : TracedError(message) {}
};

} // namespace holvex::error_handling
