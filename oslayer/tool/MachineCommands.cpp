// orv-oslayer commands for the machine outside the registry: known folders, the process table and
// sessions, the consent policy, the OS version and compatibility layer, and injected failures.

#include "oslayer/system/KnownFolders.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"
#include "oslayer/processes/Shell.h"
#include "oslayer/system/SystemInfo.h"
#include "oslayer/seeds/FolderSeeds.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "oslayer/seeds/ShellSeeds.h"
#include "oslayer/seeds/SystemInfoSeeds.h"
#include "oslayer/tool/ToolCommands.h"

#include <cctype>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

using oslayer::tool::Arguments;
using oslayer::tool::exitFailure;
using oslayer::tool::exitSuccess;
using oslayer::tool::exitUsage;

/// A decimal (optionally negative) or 0x-hexadecimal number; a leading zero does not make it octal.
long long parseNumber(const std::string& text)
{
    // The sign is taken off first so that the prefix test and the conversion see only digits:
    // "-0x10" gives sign 1, digits "10" and the result -16.
    const std::size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
    // At least one character must follow the prefix. A bare "0x" is therefore treated as decimal,
    // where the conversion stops after the "0" and the length test below refuses it.
    const bool hex = text.size() > sign + 2 && text[sign] == '0' && (text[sign + 1] == 'x' || text[sign + 1] == 'X');
    const std::string digits = hex ? text.substr(sign + 2) : text.substr(sign);
    std::size_t used = 0;
    long long value = 0;
    try {
        // stoll would skip leading blanks and accept a sign of its own, so "--5" or "- 5" would
        // pass without this test. A letter such as "a" passes here in decimal too, but stoll then
        // refuses it.
        if (digits.empty() || !std::isxdigit(static_cast<unsigned char>(digits[0]))) {
            throw std::invalid_argument(text);
        }
        // The base is fixed at 10 or 16 rather than detected, which is why "010" is ten and not
        // eight.
        value = std::stoll(digits, &used, hex ? 16 : 10);
    } catch (const std::exception&) {
        // Failures of the test above, of the conversion and of its range are turned into one
        // message that quotes the whole argument. Nothing in these commands catches it, so it
        // leaves the command function and goes to its caller.
        throw std::invalid_argument("not a number: '" + text + "'");
    }
    value = sign != 0 ? -value : value;
    // Catches text after the number: "12x" converts to 12 but uses only 2 of 3 characters.
    if (used != digits.size()) {
        throw std::invalid_argument("not a number: '" + text + "'");
    }
    return value;
}

std::string hresultText(oslayer::HRESULT result)
{
    // A failing HRESULT is negative when held as a signed 32-bit value; the cast to unsigned
    // prints its bits, such as 0x80070005. That takes ten characters and the terminator, so 16 are
    // enough.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

// Returns the exit code as well as printing, so a command can end with a single return statement.
int usage(std::ostream& err, const std::string& text)
{
    err << "usage: " << text << '\n';
    return exitUsage;
}

// Turns a folder's name into its value or throws, so callers can use the result without a test.
// Because the argument is worked out before the seeding call, a wrong name changes nothing.
oslayer::KnownFolder folderArgument(const std::string& name)
{
    const auto folder = oslayer::knownFolderFromName(name);
    if (!folder) {
        std::string names;
        // The list is built from the same set that the dump walks, so the message follows when a
        // folder is added there.
        for (const auto known : oslayer::allKnownFolders()) {
            names += std::string(names.empty() ? "" : ", ") + oslayer::knownFolderName(known);
        }
        throw std::invalid_argument("unknown folder '" + name + "' (known: " + names + ")");
    }
    return *folder;
}

// --- folders -----------------------------------------------------------------------------------

constexpr const char* foldersUsage =
    "folders dump                         print each known folder, or the failure it is seeded with\n"
    "  folders set <folder> <path>          seed a folder (LocalAppData, Profile, Documents, ProgramData)\n"
    "  folders reset <folder>               back to the machine's own place";

int folders(const Arguments& args, std::ostream& out, std::ostream& err)
{
    if (args.size() == 1 && args[0] == "dump") {
        for (const auto folder : oslayer::allKnownFolders()) {
            std::string path;
            // The dump goes through the lookup function instead of reading the seeds, so it shows
            // the result a lookup gives, including a failure. A failed folder prints as "fails
            // 0x80070005", for example, and does not stop the remaining ones.
            const oslayer::HRESULT result =
                oslayer::shGetKnownFolderPath(oslayer::knownFolderId(folder), 0, oslayer::NULL_HANDLE, path);
            out << oslayer::knownFolderName(folder) << '\t'
                << (result == oslayer::S_OK ? path : "fails " + hresultText(result)) << '\n';
        }
        return exitSuccess;
    }
    if (args.size() == 3 && args[0] == "set") {
        // The seed holds a path and, second, a failure. This command fills only the path; "faults
        // folder" fills only the failure.
        oslayer::setFolderSeed(folderArgument(args[1]), oslayer::FolderSeed{args[2], std::nullopt});
        return exitSuccess;
    }
    if (args.size() == 2 && args[0] == "reset") {
        oslayer::clearFolderSeed(folderArgument(args[1]));
        return exitSuccess;
    }
    return usage(err, foldersUsage);
}

// --- processes ---------------------------------------------------------------------------------

constexpr const char* processesUsage =
    "processes dump                       print the process table: pid, parent, session, elevation, user, name\n"
    "  processes add <pid> <name> [--parent <pid>] [--session <id>] [--user <sid>] [--elevated]\n"
    "                [--created <FILETIME>]\n"
    "                                       seed a process (replaces one with that pid)\n"
    "  processes user <pid> <sid>|host      the account a process of this host counts as run by\n"
    "  processes remove <pid>               remove a seeded process\n"
    "  processes empty                      seed a table without processes\n"
    "  processes host                       drop the seeded table: the host's processes again\n"
    "  processes elevated yes|no|host       whether this machine's programs run elevated";

// Runs one subcommand on the process table or on the elevation of this machine's own programs.
// Malformed numbers leave by exception, wrong forms return the usage code, and removing a process
// that is not seeded returns the failure code.
int processes(const Arguments& args, std::ostream& out, std::ostream& err)
{
    if (args.size() == 1 && args[0] == "dump") {
        for (const auto& record : oslayer::processTable()) {
            out << record.processId << '\t' << record.parentProcessId << '\t' << record.sessionId << '\t'
                << (record.elevated ? "elevated" : "-") << '\t'
                << (record.userSid.empty() ? oslayer::currentUserSid() : record.userSid) << '\t' << record.exeFile
                << '\n';
        }
        return exitSuccess;
    }
    if (args.size() >= 3 && args[0] == "add") {
        // The record is filled completely before it is seeded, so a wrong option or number leaves
        // the table as it was. Fields without an option keep the defaults of ProcessRecord.
        oslayer::ProcessRecord record;
        record.processId = static_cast<oslayer::ProcessId>(parseNumber(args[1]));
        record.exeFile = args[2];
        for (std::size_t index = 3; index < args.size(); ++index) {
            const std::string& option = args[index];
            // The only option without a value, so it must be handled before the test that demands
            // a following argument; otherwise it could not stand last.
            if (option == "--elevated") {
                record.elevated = true;
                continue;
            }
            if (index + 1 >= args.size()) {
                return usage(err, processesUsage);
            }
            // Steps onto the value, and the loop then steps past it. In "add 40 app --parent 1
            // --elevated", index 3 is the option, 4 its value and 5 the next option. The value is
            // taken as it stands, even if it starts with dashes, and a repeated option overwrites
            // the earlier one.
            const std::string& value = args[++index];
            if (option == "--parent") {
                record.parentProcessId = static_cast<oslayer::ProcessId>(parseNumber(value));
            } else if (option == "--session") {
                record.sessionId = static_cast<oslayer::SessionId>(parseNumber(value));
            } else if (option == "--user") {
                record.userSid = value;
            } else if (option == "--created") {
                record.creationTime = static_cast<oslayer::FileTime>(parseNumber(value));
            } else {
                return usage(err, processesUsage);
            }
        }
        oslayer::seedProcess(record);
        return exitSuccess;
    }
    if (args.size() == 2 && args[0] == "remove") {
        // The command is well formed even when the process is absent, hence the failure code
        // instead of the usage code.
        if (!oslayer::unseedProcess(static_cast<oslayer::ProcessId>(parseNumber(args[1])))) {
            err << "no seeded process " << args[1] << '\n';
            return exitFailure;
        }
        return exitSuccess;
    }
    if (args.size() == 3 && args[0] == "user") {
        const auto processId = static_cast<oslayer::ProcessId>(parseNumber(args[1]));
        // An empty optional takes the place of an account for "host"; every other text is passed
        // on as the SID without a check here.
        oslayer::seedProcessUser(processId, args[2] == "host" ? std::nullopt : std::optional<std::string>(args[2]));
        return exitSuccess;
    }
    if (args.size() == 1 && args[0] == "empty") {
        // A seeded table with no entries differs from no seeded table: this one hides the host's
        // processes, while "host" below brings them back.
        oslayer::seedEmptyProcessTable();
        return exitSuccess;
    }
    if (args.size() == 1 && args[0] == "host") {
        oslayer::clearProcessSeed();
        return exitSuccess;
    }
    if (args.size() == 2 && args[0] == "elevated") {
        if (args[1] == "yes" || args[1] == "no") {
            // Only "yes" and "no" reach this line, so one comparison gives the value for both.
            oslayer::seedCurrentProcessElevated(args[1] == "yes");
        } else if (args[1] == "host") {
            oslayer::seedCurrentProcessElevated(std::nullopt);
        } else {
            return usage(err, processesUsage);
        }
        return exitSuccess;
    }
    return usage(err, processesUsage);
}

// --- sessions ----------------------------------------------------------------------------------

constexpr const char* sessionsUsage =
    "sessions dump                        print the active console session\n"
    "  sessions active <id>|none|host       seed the active console session";

int sessions(const Arguments& args, std::ostream& out, std::ostream& err)
{
    if (args.size() == 1 && args[0] == "dump") {
        const oslayer::SessionId active = oslayer::wtsGetActiveConsoleSessionId();
        // The absence of a console session is a reserved identifier, not an empty optional, so it
        // has to be recognised before the number is printed.
        out << "active\t" << (active == oslayer::NO_CONSOLE_SESSION ? std::string("none") : std::to_string(active))
            << '\n';
        return exitSuccess;
    }
    if (args.size() == 2 && args[0] == "active") {
        if (args[1] == "host") {
            // "host" removes the seed, whereas "none" below seeds the reserved identifier that
            // says no session is active. Swapping the two would change what a lookup reports.
            oslayer::seedActiveConsoleSession(std::nullopt);
        } else if (args[1] == "none") {
            oslayer::seedActiveConsoleSession(oslayer::NO_CONSOLE_SESSION);
        } else {
            oslayer::seedActiveConsoleSession(static_cast<oslayer::SessionId>(parseNumber(args[1])));
        }
        return exitSuccess;
    }
    return usage(err, sessionsUsage);
}

// --- consent -----------------------------------------------------------------------------------

constexpr const char* consentUsage =
    "consent dump                         print the answer to \"runas\" starts\n"
    "  consent accept|decline               start the program, or refuse as the user would\n"
    "  consent fail <error>                 refuse with a Windows error number";

int consent(const Arguments& args, std::ostream& out, std::ostream& err)
{
    if (args.size() == 1 && args[0] == "dump") {
        const oslayer::Consent current = oslayer::consentPolicy();
        out << oslayer::consentPolicyName(current.policy);
        // The error number has a meaning only for the Fail policy; the other answers are seeded
        // with 0 and print their name alone.
        if (current.policy == oslayer::ConsentPolicy::Fail) {
            out << ' ' << current.failure;
        }
        out << '\n';
        return exitSuccess;
    }
    if (args.size() == 1 && (args[0] == "accept" || args[0] == "decline")) {
        // The optional is dereferenced without a test, so the words accepted in the condition
        // above must stay names that consentPolicyFromName knows.
        oslayer::seedConsentPolicy({*oslayer::consentPolicyFromName(args[0]), 0});
        return exitSuccess;
    }
    // "fail" needs its error number; without one, no branch matches and the usage text is printed.
    if (args.size() == 2 && args[0] == "fail") {
        oslayer::seedConsentPolicy({oslayer::ConsentPolicy::Fail, static_cast<oslayer::ErrorCode>(parseNumber(args[1]))});
        return exitSuccess;
    }
    return usage(err, consentUsage);
}

// --- osversion ---------------------------------------------------------------------------------

constexpr const char* osVersionUsage =
    "osversion dump                       print the system's version and compatibility layer\n"
    "  osversion set windows|macos|other <major> <minor> <micro> [<name>]   seed the version\n"
    "  osversion host                       the host's version again\n"
    "  osversion compatibility none|no-library|host|<version>   seed the compatibility layer";

int osVersion(const Arguments& args, std::ostream& out, std::ostream& err)
{
    if (args.size() == 1 && args[0] == "dump") {
        const oslayer::OsVersion version = oslayer::currentOsVersion();
        out << "family\t" << oslayer::osFamilyName(version.family) << '\n'
            << "name\t" << version.name << '\n'
            << "version\t" << version.major << '.' << version.minor << '.' << version.micro << '\n';
        const oslayer::CompatibilityLayer layer = oslayer::compatibilityLayer();
        out << "compatibility\t"
            << (!layer.systemLibraryLoaded ? std::string("no-library") : layer.version ? *layer.version : "none")
            << '\n';
        return exitSuccess;
    }
    // The name is optional, so both lengths are accepted: "set windows 10 0 0" has five arguments
    // and a name makes it six. A name with blanks must arrive as one argument.
    if ((args.size() == 5 || args.size() == 6) && args[0] == "set") {
        const auto family = oslayer::osFamilyFromName(args[1]);
        if (!family) {
            return usage(err, osVersionUsage);
        }
        oslayer::OsVersion version;
        version.family = *family;
        version.major = static_cast<int>(parseNumber(args[2]));
        version.minor = static_cast<int>(parseNumber(args[3]));
        version.micro = static_cast<int>(parseNumber(args[4]));
        // Without a sixth argument the name keeps the default of OsVersion.
        if (args.size() == 6) {
            version.name = args[5];
        }
        // Seeding comes after all the conversions, so a bad number throws before the version is
        // changed.
        oslayer::seedOsVersion(version);
        return exitSuccess;
    }
    if (args.size() == 1 && args[0] == "host") {
        oslayer::seedOsVersion(std::nullopt);
        return exitSuccess;
    }
    if (args.size() == 2 && args[0] == "compatibility") {
        if (args[1] == "host") {
            oslayer::seedCompatibilityLayer(std::nullopt);
        } else if (args[1] == "none") {
            oslayer::seedCompatibilityLayer(oslayer::CompatibilityLayer{});
        } else if (args[1] == "no-library") {
            // False says that the system library is not loaded, so there is no version to give
            // with it.
            oslayer::seedCompatibilityLayer(oslayer::CompatibilityLayer{false, std::nullopt});
        } else {
            // Every word other than the three above is taken as a version and stored as text,
            // without a check of its form here.
            oslayer::seedCompatibilityLayer(oslayer::CompatibilityLayer{true, args[1]});
        }
        return exitSuccess;
    }
    return usage(err, osVersionUsage);
}

// --- faults ------------------------------------------------------------------------------------

constexpr const char* faultsUsage =
    "faults dump                          print the seeded failures\n"
    "  faults folder <folder> <hresult>|none   make a folder lookup fail\n"
    "  faults process <pid> <operation> <error>   make an operation on a seeded process fail (0: no longer)\n"
    "  faults machine createSnapshot|walkSnapshot <error>   make process snapshots fail (0: no longer)\n"
    "  faults machine initialiseSymbolHandler <error>   make the symbol handler fail (0: no longer)";

// Compares the whole name and respects case, so "createsnapshot" does not match "createSnapshot".
bool knownOperation(const std::vector<std::string>& operations, const std::string& name)
{
    for (const auto& operation : operations) {
        if (operation == name) {
            return true;
        }
    }
    return false;
}

std::string operationList(const std::vector<std::string>& operations)
{
    std::string list;
    for (const auto& operation : operations) {
        // The separator is added before each name except the first, so the list has no trailing
        // comma.
        list += (list.empty() ? "" : ", ") + operation;
    }
    return list;
}

int faults(const Arguments& args, std::ostream& out, std::ostream& err)
{
    if (args.size() == 1 && args[0] == "dump") {
        for (const auto folder : oslayer::allKnownFolders()) {
            const auto seed = oslayer::folderSeed(folder);
            // A folder may be seeded with a path only; such seeds belong to "folders dump" and are
            // left out here.
            if (seed && seed->failure) {
                out << "folder\t" << oslayer::knownFolderName(folder) << '\t' << hresultText(*seed->failure) << '\n';
            }
        }
        // Failures are attached to seeded processes, so the table is walked only when one is
        // seeded and the host's processes are not listed for nothing.
        if (oslayer::processTableSeeded()) {
            for (const auto& record : oslayer::processTable()) {
                for (const auto& [operation, error] : record.failures) {
                    out << "process\t" << record.processId << '\t' << operation << '\t' << error << '\n';
                }
            }
        }
        for (const auto& [operation, error] : oslayer::machineFailures()) {
            out << "machine\t" << operation << '\t' << error << '\n';
        }
        return exitSuccess;
    }
    if (args.size() == 3 && args[0] == "folder") {
        const auto folder = folderArgument(args[1]);
        if (args[2] == "none") {
            // This is the same call as "folders reset", so it drops the folder's whole seed,
            // including a path set with "folders set".
            oslayer::clearFolderSeed(folder);
        } else {
            // parseNumber works in long long, so an HRESULT with the top bit set is read in full
            // before the cast: 0x80070005 is 2147942405 there.
            oslayer::setFolderSeed(folder, oslayer::FolderSeed{std::nullopt, static_cast<oslayer::HRESULT>(parseNumber(args[2]))});
        }
        return exitSuccess;
    }
    if (args.size() == 4 && args[0] == "process") {
        // The operation is checked before the process is looked up, so a misspelt name gives the
        // usage code and the list of known names, even if the process does not exist either.
        if (!knownOperation(oslayer::processFailureOperations(), args[2])) {
            err << "unknown operation '" << args[2] << "' (known: " << operationList(oslayer::processFailureOperations())
                << ")\n";
            return exitUsage;
        }
        // A false result means that the table has no seeded process with this identifier to attach
        // the failure to. That is a failure of a well-formed command, so the exit code differs
        // from the one above.
        if (!oslayer::seedProcessFailure(static_cast<oslayer::ProcessId>(parseNumber(args[1])), args[2],
                                         static_cast<oslayer::ErrorCode>(parseNumber(args[3])))) {
            err << "no seeded process " << args[1] << '\n';
            return exitFailure;
        }
        return exitSuccess;
    }
    if (args.size() == 3 && args[0] == "machine") {
        // This check is the only refusal in the branch: the seeding call below has no result that
        // is tested.
        if (!knownOperation(oslayer::machineFailureOperations(), args[1])) {
            err << "unknown operation '" << args[1] << "' (known: " << operationList(oslayer::machineFailureOperations())
                << ")\n";
            return exitUsage;
        }
        oslayer::seedMachineFailure(args[1], static_cast<oslayer::ErrorCode>(parseNumber(args[2])));
        return exitSuccess;
    }
    return usage(err, faultsUsage);
}

// The registrations stand at the end because each takes the address of a function defined above.
// Each pairs a command's name with its usage text and function, and a new command here needs its
// own object.
const oslayer::tool::ToolCommandRegistration foldersCommand{"folders", foldersUsage, &folders};
const oslayer::tool::ToolCommandRegistration processesCommand{"processes", processesUsage, &processes};
const oslayer::tool::ToolCommandRegistration sessionsCommand{"sessions", sessionsUsage, &sessions};
const oslayer::tool::ToolCommandRegistration consentCommand{"consent", consentUsage, &consent};
const oslayer::tool::ToolCommandRegistration osVersionCommand{"osversion", osVersionUsage, &osVersion};
const oslayer::tool::ToolCommandRegistration faultsCommand{"faults", faultsUsage, &faults};

} // namespace
