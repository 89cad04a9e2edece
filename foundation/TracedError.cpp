#include "foundation/TracedError.h"

#include "logging/LogTemplate.h"
#include "oslayer/StackTrace.h"
#include "oslayer/WinError.h"

#include <Poco/Exception.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <mutex>

namespace holvex::error_handling {

namespace {

// The platform's stack-walking and symbol functions are single-threaded: every capture and every
// symbolisation in the process goes through this mutex. Its constructor is constexpr, so it is
// constant-initialised and usable before main, even by errors built during static initialisation.
std::mutex stackTraceMutex;

// Serialises the composition of reports. Never held while the stack-trace mutex is taken.
std::mutex& reportMutex()
{
    static std::mutex mutex;
    return mutex;
}

constexpr std::uint32_t symbolOptions = oslayer::SYMOPT_UNDNAME | oslayer::SYMOPT_DEFERRED_LOADS |
                                        oslayer::SYMOPT_LOAD_LINES | oslayer::SYMOPT_NO_PROMPTS |
                                        oslayer::SYMOPT_FAVOR_COMPRESSED;

// The symbol record has room for this many characters of a name; longer names are cut.
constexpr std::size_t maxSymbolNameLength = 255;

// A failure of the symbol handler, logged once the stack-trace mutex is released (so that a log
// channel building an error of its own cannot deadlock on it).
struct SymbolHandlerProblem {
    enum class Kind { None, Initialise, CleanUp };
    Kind kind = Kind::None;
    oslayer::ErrorCode code = oslayer::ERROR_SUCCESS;
};

void logProblem(const SymbolHandlerProblem& problem) noexcept
{
    switch (problem.kind) {
    case SymbolHandlerProblem::Kind::None:
        return;
    case SymbolHandlerProblem::Kind::Initialise: {
        std::string reason;
        try {
            reason = oslayer::errorMessage(problem.code);
        } catch (...) {
        }
        logging::logError("Failed to initialise the symbol handler; error code: {}, reason: {}", problem.code,
                          reason.empty() ? std::string("UNKNOWN.") : reason);
        return;
    }
    case SymbolHandlerProblem::Kind::CleanUp:
        logging::logError("Failed to clean-up symbolic handler load; error code: {}", problem.code);
        return;
    }
}

// Kept out of line so that the frames it leaves out (itself and the error's constructor) are real.
__attribute__((noinline)) std::uint16_t captureStackTrace(void** frames, std::uint16_t framesToCapture,
                                                           std::uint16_t framesToSkip)
{
    std::lock_guard<std::mutex> lock(stackTraceMutex);
    return oslayer::captureStackBackTrace(framesToSkip, framesToCapture, frames);
}

// One line per frame, innermost first and numbered highest; call with the stack-trace mutex held.
std::string formatStackTrace(void* const* frames, std::uint16_t frameCount, SymbolHandlerProblem& problem)
{
    oslayer::setSymbolOptions(symbolOptions);
    if (!oslayer::initialiseSymbolHandler()) {
        problem = {SymbolHandlerProblem::Kind::Initialise, oslayer::getLastError()};
        return {};
    }
    struct CleanUp {
        SymbolHandlerProblem& problem;
        ~CleanUp()
        {
            if (!oslayer::cleanUpSymbolHandler())
                problem = {SymbolHandlerProblem::Kind::CleanUp, oslayer::getLastError()};
        }
    } cleanUp{problem};

    std::string text;
    std::string name;
    oslayer::SourceLine line;
    for (std::uint16_t i = 0; i < frameCount; ++i) {
        const unsigned number = static_cast<unsigned>(frameCount) - 1 - i;
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        auto out = std::back_inserter(text);
        if (!oslayer::symbolFromAddress(frames[i], name)) {
            fmt::format_to(out, "{}: UNK - 0x{:x}\n", number, address);
            continue;
        }
        if (name.size() > maxSymbolNameLength)
            name.resize(maxSymbolNameLength);
        if (oslayer::lineFromAddress(frames[i], line))
            fmt::format_to(out, "{}: {} @ {}:{} - 0x{:x}\n", number, name, line.fileName, line.lineNumber, address);
        else
            fmt::format_to(out, "{}: {} - 0x{:x}\n", number, name, address);
    }
    return text;
}

std::string rootText(const std::exception& rootException)
{
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&rootException))
        return poco->message() + " (" + poco->what() + ")";
    return rootException.what();
}

std::vector<const std::type_info*> typeChain(const std::exception& rootException)
{
    std::vector<const std::type_info*> chain{&typeid(rootException)};
    if (const auto* traced = dynamic_cast<const TracedError*>(&rootException))
        chain.insert(chain.end(), traced->exceptionTypes().begin(), traced->exceptionTypes().end());
    return chain;
}

} // namespace

TracedError::TracedError(std::string message) : message_(std::move(message))
{
    frameCount_ = captureStackTrace(frames_.data(), maxFrames, framesToSkip_);
}

TracedError::TracedError(const std::exception& rootException, std::string message)
    : message_(std::move(message)), rootException_(rootText(rootException)), exceptionTypes_(typeChain(rootException))
{
    frameCount_ = captureStackTrace(frames_.data(), maxFrames, framesToSkip_);
}

TracedError::TracedError(const TracedError& other)
    : std::exception(other), message_(other.message_), rootException_(other.rootException_),
      exceptionTypes_(other.exceptionTypes_), frames_(other.frames_), frameCount_(other.frameCount_),
      framesToSkip_(other.framesToSkip_)
{
}

TracedError::~TracedError() = default;

const char* TracedError::what() const noexcept
{
    try {
        SymbolHandlerProblem problem;
        {
            std::lock_guard<std::mutex> lock(stackTraceMutex);
            if (!stackTraceBuilt_) {
                stackTraceText_ = formatStackTrace(frames_.data(), frameCount_, problem);
                stackTraceBuilt_ = true;
            }
        }
        logProblem(problem);

        std::lock_guard<std::mutex> lock(reportMutex());
        if (!reportBuilt_) {
            std::string report = "Error Message: " + message_;
            if (!rootException_.empty())
                report += "\nRoot Exception: " + rootException_;
            report += "\n\t\tStack Trace\n";
            report += stackTraceText_;
            report += "\t\t";
            report += "-----";
            report += "\n";
            report_ = std::move(report);
            reportBuilt_ = true;
        }
        return report_.c_str();
    } catch (...) {
        // Out of memory or a mutex that cannot be locked: the plain message is all there is.
        return message_.c_str();
    }
}

std::string messageOf(const std::exception& error)
{
    if (const auto* traced = dynamic_cast<const TracedError*>(&error)) {
        return traced->message();
    }
    return error.what();
}

} // namespace holvex::error_handling
