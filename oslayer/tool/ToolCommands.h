#pragma once
// The subcommands of orv-oslayer.
//
// Each source file of the tool registers its own commands with a namespace-scope
// ToolCommandRegistration, so a new group of commands is one new file and touches no other:
//
//     namespace {
//     int folders(const oslayer::tool::Arguments& args, std::ostream& out, std::ostream& err) { ... }
//     const oslayer::tool::ToolCommandRegistration registration{
//         "folders", "folders set <name> <path> | folders fail <name> <error> | folders dump", &folders};
//     }
//
// The tool's main looks the first word of its command line up in the table and hands the command
// the words after it. The machine root is ORV_SYSTEM_ROOT, which main sets from "--root <folder>".

#include <iosfwd>
#include <string>
#include <vector>

namespace oslayer::tool {

using Arguments = std::vector<std::string>;

/// Exit codes every command uses.
inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1; ///< the operation failed (message on err)
inline constexpr int exitUsage = 2;   ///< the command line was wrong (message on err)

/// Runs one command: `args` are the words after the command's name; results go to `out`, messages to
/// `err`. Returns one of the exit codes above.
using CommandFunction = int (*)(const Arguments& args, std::ostream& out, std::ostream& err);

struct ToolCommand {
    std::string name;  ///< first word on the command line, e.g. "registry"
    std::string usage; ///< shown by "help": one line per form, each beginning with the name
    CommandFunction run = nullptr;
};

/// Adds a command to the table during static initialisation. A name registered twice aborts the tool
/// at start-up with a message on stderr.
class ToolCommandRegistration {
public:
    ToolCommandRegistration(std::string name, std::string usage, CommandFunction run);
};

/// The registered commands, sorted by name.
std::vector<ToolCommand> toolCommands();

/// The command of that name, or nullptr.
const ToolCommand* findToolCommand(const std::string& name);

} // namespace oslayer::tool
