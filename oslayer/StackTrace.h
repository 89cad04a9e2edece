#pragma once
// Call-stack capture and symbols of the running process (RtlCaptureStackBackTrace and the symbol
// handler: SymSetOptions, SymInitialize, SymFromAddr, SymGetLineFromAddr64, SymCleanup).
//
// Names come from the dynamic symbol table (dladdr), then from the module's own symbol table;
// file and line come from the module's DWARF line information when it has some. Functions of an
// executable are found only when the executable exports its symbols (linked with -rdynamic).
//
// The stack functions are not thread-safe, as on Windows: callers serialise them.

#include "oslayer/WinError.h"

#include <cstdint>
#include <string>

namespace oslayer {

// Symbol options (SymSetOptions). Only SYMOPT_UNDNAME and SYMOPT_LOAD_LINES change what this host
// answers; the others are accepted and kept.
inline constexpr std::uint32_t SYMOPT_UNDNAME = 0x00000002;
inline constexpr std::uint32_t SYMOPT_DEFERRED_LOADS = 0x00000004;
inline constexpr std::uint32_t SYMOPT_LOAD_LINES = 0x00000010;
inline constexpr std::uint32_t SYMOPT_NO_PROMPTS = 0x00080000;
inline constexpr std::uint32_t SYMOPT_FAVOR_COMPRESSED = 0x00800000;

/// Captures up to framesToCapture return addresses of the calling thread into frames, innermost
/// first, leaving out the framesToSkip innermost frames of the caller (the capture function itself
/// is never part of the result). Answers the number captured, 0 when nothing could be captured.
std::uint16_t captureStackBackTrace(std::uint32_t framesToSkip, std::uint32_t framesToCapture,
                                    void** frames) noexcept;

/// Sets the symbol options for later lookups; answers the options now in force.
std::uint32_t setSymbolOptions(std::uint32_t options) noexcept;
std::uint32_t symbolOptions() noexcept;

/// Prepares symbol lookups for the current process. False with the last error set on failure
/// (a machine seeded with the failure "initialiseSymbolHandler" of oslayer/seeds/ProcessSeeds.h
/// fails with the seeded error). Each successful call is paired with cleanUpSymbolHandler. The
/// first lookup of the process loads the symbols and line information of every module, on its
/// caller's thread (a good part of a second in a large program); they stay for the process's
/// lifetime.
bool initialiseSymbolHandler() noexcept;

/// The name of the function holding a code address (demangled when SYMOPT_UNDNAME is set). False
/// with the last error set when the handler is not initialised or no symbol covers the address.
bool symbolFromAddress(const void* address, std::string& name) noexcept;

struct SourceLine {
    std::string fileName;
    std::uint32_t lineNumber = 0;
};

/// The source file and line of a code address, when SYMOPT_LOAD_LINES is set and the module carries
/// line information. False with the last error set otherwise.
bool lineFromAddress(const void* address, SourceLine& line) noexcept;

/// Ends the symbol lookups started by initialiseSymbolHandler. False with the last error set when
/// the handler was not initialised.
bool cleanUpSymbolHandler() noexcept;

namespace stack_trace_test_controls {

/// Called on the loading thread before the symbols of each module are read, outside the dynamic
/// loader's lock; nullptr for none.
void setModuleReadHook(void (*hook)()) noexcept;

/// While false, no symbol and no line is known for any address (every lookup fails).
void setSymbolsAvailable(bool available) noexcept;

/// While not ERROR_SUCCESS, initialiseSymbolHandler fails with this last error.
void setInitialiseFailure(ErrorCode code) noexcept;

/// While not ERROR_SUCCESS, cleanUpSymbolHandler fails with this last error.
void setCleanUpFailure(ErrorCode code) noexcept;

/// Back to the defaults: symbols available, no injected failure.
void reset() noexcept;

} // namespace stack_trace_test_controls

} // namespace oslayer
