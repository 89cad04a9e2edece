// orv-oslayer commands for starts as the console user: the user signed in to a session, the
// variables of a user's environment, programs that need elevation, and the consent prompts shown.

#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"
#include "oslayer/processes/Shell.h"
#include "oslayer/processes/UserSessions.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "oslayer/seeds/ShellSeeds.h"
#include "oslayer/seeds/UserSeeds.h"
#include "oslayer/tool/ToolCommands.h"

#include <map>
#include <ostream>
#include <sstream>
#include <string>

namespace {

using oslayer::tool::Arguments;
using oslayer::tool::exitSuccess;
using oslayer::tool::exitUsage;

constexpr const char* usersUsage =
    "users session <id> <sid>|none [--groups <sid>,...] [--linked-admin]\n"
    "                                       seed the user signed in to a session (--linked-admin: a\n"
    "                                       split administrator with an elevated linked token)\n"
    "  users environment <sid> <NAME=value>...  seed variables of a user's environment block\n"
    "  users elevation <program> <error>|none   seed a program that refuses tokens that are not elevated\n"
    "  users prompts                        print the consent prompts shown (file, parameters, folder, answer)";

// Splits at commas and drops empty items, so a,,b gives a and b, and an empty text gives an empty
// list.
std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

int usage(std::ostream& err)
{
    err << "usage: " << usersUsage << '\n';
    return exitUsage;
}

int users(const Arguments& args, std::ostream& out, std::ostream& err)
{
    if (args.size() >= 3 && args[0] == "session") {
        // stoul throws for a word that does not start with a number; main catches that and returns
        // exitFailure, not exitUsage.
        const auto session = static_cast<oslayer::SessionId>(std::stoul(args[1]));
        if (args[2] == "none") {
            oslayer::seedSessionUser(session, std::nullopt);
            return exitSuccess;
        }
        oslayer::SessionUser user;
        user.userSid = args[2];
        // Options may come in either order after the sid. Nothing is seeded until all of them are
        // read, so an unknown one leaves the machine as it was.
        for (std::size_t index = 3; index < args.size(); ++index) {
            // The bound check makes --groups as the last word fall through to the usage message;
            // ++index steps over the list so that it is not taken for an option.
            if (args[index] == "--groups" && index + 1 < args.size()) {
                user.groups = splitList(args[++index]);
            } else if (args[index] == "--linked-admin") {
                // The linked token starts from a fresh TokenIdentity and gets fixed groups,
                // independent of what --groups gives to the user's own token.
                user.linked = oslayer::TokenIdentity{};
                user.linked->elevated = true;
                user.linked->groups = {oslayer::usersGroupSid, oslayer::administratorsGroupSid};
            } else {
                return usage(err);
            }
        }
        oslayer::seedSessionUser(session, user);
        return exitSuccess;
    }
    if (args.size() >= 2 && args[0] == "environment") {
        std::map<std::string, std::string> variables;
        for (std::size_t index = 2; index < args.size(); ++index) {
            // Splits at the first equals sign, so A=b=c sets A to b=c and A= sets it to an empty
            // value. An equals sign in front would mean an empty name and is refused.
            const auto equals = args[index].find('=');
            if (equals == std::string::npos || equals == 0) {
                return usage(err);
            }
            // If a name is given twice, the last value stays.
            variables[args[index].substr(0, equals)] = args[index].substr(equals + 1);
        }
        oslayer::seedUserEnvironment(args[1], variables);
        return exitSuccess;
    }
    if (args.size() == 3 && args[0] == "elevation") {
        // The word none is passed on as error 0.
        oslayer::seedElevationRequired(args[1], args[2] == "none" ? 0 : static_cast<oslayer::ErrorCode>(std::stoul(args[2])));
        return exitSuccess;
    }
    if (args.size() == 1 && args[0] == "prompts") {
        for (const auto& prompt : oslayer::consentPrompts()) {
            out << prompt.file << '\t' << prompt.parameters << '\t' << prompt.directory << '\t'
                << oslayer::consentPolicyName(prompt.answer) << '\n';
        }
        return exitSuccess;
    }
    return usage(err);
}

const oslayer::tool::ToolCommandRegistration userCommands{"users", usersUsage, &users};

} // namespace
