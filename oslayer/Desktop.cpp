#include "oslayer/Desktop.h"

#include "oslayer/MachineSeeds.h"

namespace oslayer {

namespace {

constexpr const char* desktopSeed = "desktop";
// The one window of this desktop, and the thread said to have made it.
constexpr Window shellWindow{0x10010};
constexpr std::uint32_t shellThread = 0x1004;

} // namespace

std::optional<ProcessId> desktopShellProcess()
{
    try {
        const auto document = seeds::readSeed(desktopSeed);
        if (document.isNull() || !document->has("shell") || document->isNull("shell")) {
            return std::nullopt;
        }
        return static_cast<ProcessId>(document->getValue<Poco::Int64>("shell"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void seedDesktopShell(std::optional<ProcessId> processId)
{
    auto document = seeds::readSeedForChange(desktopSeed);
    if (processId) {
        document->set("shell", static_cast<Poco::Int64>(*processId));
    } else {
        document->remove("shell");
    }
    seeds::writeSeed(desktopSeed, document);
}

Window getShellWindow() noexcept
{
    return desktopShellProcess() ? shellWindow : NULL_WINDOW;
}

std::uint32_t getWindowThreadProcessId(Window window, ProcessId* processId) noexcept
{
    const auto shell = desktopShellProcess();
    if (window != shellWindow || !shell) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId != nullptr) {
        *processId = *shell;
    }
    return shellThread;
}

} // namespace oslayer
