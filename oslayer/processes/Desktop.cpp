/*
 * Answers window calls from the machine's "desktop" seed, which is asked for again on each call,
 * as no table is kept here. windowTable lists the shell's window and then the seeded ones; the
 * lookup, the enumeration and the wait for input reach it through readWindowTable, which turns an
 * exception into an empty answer. The foreground window lives in the same document, where
 * setForegroundWindow writes it and getForegroundWindow reads it.
 */
#include "oslayer/processes/Desktop.h"
#include "oslayer/processes/DesktopInternal.h"

#include "oslayer/machine/MachineSeedChanges.h"
#include "oslayer/machine/MachineSeeds.h"
#include "oslayer/processes/ProcessHandlesInternal.h"

#include <Poco/JSON/Array.h>


namespace oslayer {

using internals::desktopSeed;
using internals::firstSeededWindow;
using internals::seededWindows;

namespace {

// The one window of this desktop, and the thread said to have made it.
constexpr Window shellWindow{0x10010};
constexpr std::uint32_t shellThread = 0x1004;
// Each seeded window is said to be made by a thread of its own, numbered as the windows are.
constexpr std::uint32_t firstSeededThread = 0x2004;

/// The table, or nothing after a seed that cannot be read.
std::optional<std::vector<std::pair<Window, ProcessId>>> readWindowTable() noexcept
{
    // The callers are noexcept, so an exception from a malformed seed that got past here would end
    // the program in enumWindows or getWindowThreadProcessId.
    try {
        return windowTable();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

namespace internals {

std::vector<std::pair<Window, ProcessId>> seededWindows(const Poco::JSON::Object::Ptr& document)
{
    std::vector<std::pair<Window, ProcessId>> windows;
    // No document or no "windows" member simply means no windows. A member that is there but is
    // not an array, or an entry that is not an object, throws instead.
    if (document.isNull() || !document->has("windows")) {
        return windows;
    }
    const auto entries = document->getArray("windows");
    if (entries.isNull()) {
        throw std::runtime_error("malformed window seed");
    }
    for (std::size_t index = 0; index < entries->size(); ++index) {
        const auto entry = entries->getObject(static_cast<unsigned>(index));
        if (entry.isNull()) {
            throw std::runtime_error("malformed window seed");
        }
        windows.emplace_back(Window{static_cast<std::uintptr_t>(entry->getValue<Poco::Int64>("window"))},
                             static_cast<ProcessId>(entry->getValue<Poco::Int64>("process")));
    }
    return windows;
}

} // namespace internals

std::optional<ProcessId> desktopShellProcess()
{
    try {
        const auto document = seeds::readSeed(desktopSeed);
        // A "shell" member set to null counts as no shell, the same as a missing one.
        if (document.isNull() || !document->has("shell") || document->isNull("shell")) {
            return std::nullopt;
        }
        return static_cast<ProcessId>(document->getValue<Poco::Int64>("shell"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Window getShellWindow() noexcept
{
    // Asks whether a shell is seeded, not which id it has: an id of 0 still gives the window.
    return desktopShellProcess() ? shellWindow : NULL_WINDOW;
}

std::uint32_t getWindowThreadProcessId(Window window, ProcessId* processId) noexcept
{
    // A table that cannot be read ends like an unknown window: 0 with ERROR_INVALID_WINDOW_HANDLE,
    // and `processId` not written.
    const auto table = readWindowTable();
    if (table) {
        for (const auto& [candidate, owner] : *table) {
            if (candidate == window) {
                if (processId != nullptr) {
                    *processId = owner;
                }
                // A seeded window's thread is as far from firstSeededThread as the window is from
                // firstSeededWindow: window 0x20013 gives thread 0x2007.
                return window == shellWindow
                    ? shellThread
                    : firstSeededThread + static_cast<std::uint32_t>(static_cast<std::uintptr_t>(window) - firstSeededWindow);
            }
        }
    }
    setLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

std::vector<std::pair<Window, ProcessId>> windowTable()
{
    std::vector<std::pair<Window, ProcessId>> table;
    if (const auto shell = desktopShellProcess()) {
        table.emplace_back(shellWindow, *shell);
    }
    // An exception from here reaches the caller, whereas desktopShellProcess above turns one into
    // no shell. That is how enumWindows can tell a malformed seed from a desktop without windows.
    const auto windows = seededWindows(seeds::readSeed(desktopSeed));
    table.insert(table.end(), windows.begin(), windows.end());
    return table;
}

bool enumWindows(WindowEnumerationProcedure procedure, std::intptr_t parameter) noexcept
{
    // The table is complete before the first call of the procedure, so a procedure that changes
    // the seed does not alter the running enumeration.
    const auto table = readWindowTable();
    if (!table) {
        setLastError(ERROR_INVALID_DATA);
        return false;
    }
    for (const auto& entry : *table) {
        // The procedure must not throw: nothing here catches it, and leaving a noexcept function
        // by an exception ends the program.
        if (!procedure(entry.first, parameter)) {
            return false;
        }
    }
    return true;
}

bool setForegroundWindow(Window window) noexcept
{
    try {
        // A thread id of 0 stands for an unknown window; the lookup has already set the last
        // error.
        if (getWindowThreadProcessId(window, nullptr) == 0) {
            return false;
        }
        auto document = seeds::readSeedForChange(desktopSeed);
        // Sets this one member and writes the document back, leaving the others as they were read.
        document->set("foreground", static_cast<Poco::Int64>(static_cast<std::uintptr_t>(window)));
        seeds::writeSeed(desktopSeed, document);
        return true;
    } catch (...) {
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
}

Window getForegroundWindow() noexcept
{
    try {
        const auto document = seeds::readSeed(desktopSeed);
        if (document.isNull() || !document->has("foreground")) {
            return NULL_WINDOW;
        }
        // Gives the stored number back without looking it up in the window table.
        return Window{static_cast<std::uintptr_t>(document->getValue<Poco::Int64>("foreground"))};
    } catch (...) {
        return NULL_WINDOW;
    }
}

std::uint32_t waitForInputIdle(Handle process, std::uint32_t milliseconds) noexcept
{
    try {
        const auto object =
            internals::processObjectWithAccess(process, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
        if (object == nullptr) {
            return WAIT_FAILED;
        }
        const ProcessId processId = object->record().processId;
        // Each round answers a result to end the wait or nothing to go on. Windows are looked at
        // before the process's end, so a process that has ended but still owns a window in the
        // table counts as ready.
        return internals::pollUntil(milliseconds, [&]() -> std::optional<std::uint32_t> {
            // A table that cannot be read counts as no window yet, and the wait goes on.
            if (const auto table = readWindowTable()) {
                for (const auto& entry : *table) {
                    if (entry.second == processId) {
                        return WAIT_OBJECT_0;
                    }
                }
            }
            // Asking for the exit code would let an ended process go; waiting does not.
            if (waitForSingleObject(process, 0) == WAIT_OBJECT_0) {
                setLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
            return std::nullopt;
        });
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
    }
}

} // namespace oslayer
