// orv-oslayer commands for the desktop: the shell process and the program that opens folders and
// documents.

#include "oslayer/processes/Desktop.h"
#include "oslayer/processes/Shell.h"
#include "oslayer/seeds/DesktopSeeds.h"
#include "oslayer/seeds/ShellSeeds.h"
#include "oslayer/tool/ToolCommands.h"

#include <ostream>
#include <string>

namespace {

using oslayer::tool::Arguments;
using oslayer::tool::exitSuccess;
using oslayer::tool::exitUsage;

// The first line has no indent because desktop() prints it straight after "usage: "; the lines
// below carry two spaces of their own. The same text goes to the registration at the end.
constexpr const char* desktopUsage =
    "desktop dump                         print the desktop shell's process and the opener program\n"
    "  desktop shell <pid>|none             seed the process that runs the desktop shell\n"
    "  desktop opener <program>|host        seed the program that opens folders and documents\n"
    "  desktop window <pid>                 add a top-level window owned by the process (prints it)";

int desktop(const Arguments& args, std::ostream& out, std::ostream& err)
{
    if (args.size() == 1 && args[0] == "dump") {
        const auto shell = oslayer::desktopShellProcess();
        // The shell is optional, and "none" is wrapped in std::string so that both arms of the
        // conditional have the type std::to_string returns.
        out << "shell\t" << (shell ? std::to_string(*shell) : std::string("none")) << '\n'
            << "opener\t" << oslayer::shellOpener() << '\n';
        return exitSuccess;
    }
    if (args.size() == 2 && args[0] == "shell") {
        if (args[1] == "none") {
            oslayer::seedDesktopShell(std::nullopt);
        } else {
            oslayer::seedDesktopShell(static_cast<oslayer::ProcessId>(std::stoul(args[1])));
        }
        return exitSuccess;
    }
    if (args.size() == 2 && args[0] == "window") {
        const oslayer::Window window = oslayer::seedWindow(static_cast<oslayer::ProcessId>(std::stoul(args[1])));
        // The handle is chosen by seedWindow, so this output is how the caller learns it. It is
        // printed as a plain decimal integer.
        out << static_cast<std::uintptr_t>(window) << '\n';
        return exitSuccess;
    }
    if (args.size() == 2 && args[0] == "opener") {
        // The word host becomes an empty optional, so a program whose name is exactly "host"
        // cannot be seeded here.
        oslayer::seedShellOpener(args[1] == "host" ? std::nullopt : std::optional<std::string>(args[1]));
        return exitSuccess;
    }
    err << "usage: " << desktopUsage << '\n';
    return exitUsage;
}

// Everything here has internal linkage, so the command is reachable only through this object.
const oslayer::tool::ToolCommandRegistration desktopCommands{"desktop", desktopUsage, &desktop};

} // namespace
