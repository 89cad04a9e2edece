/*
 * Keeps the commands in one map from name to command: registrations in the other sources fill it
 * before main runs, and main then searches it or lists it for the help text.
 */
#include "oslayer/tool/ToolCommands.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>

namespace oslayer::tool {

namespace {
// Function-local so that registrations in other files never see it uninitialised.
std::map<std::string, ToolCommand>& table()
{
    static std::map<std::string, ToolCommand> commands;
    return commands;
}
} // namespace

ToolCommandRegistration::ToolCommandRegistration(std::string name, std::string usage, CommandFunction run)
{
    auto& commands = table();
    if (commands.count(name) != 0 || run == nullptr) {
        std::cerr << "orv-oslayer: command '" << name << "' registered twice or without a function\n";
        std::abort();
    }
    // name is copied here because the next line still needs it as the key.
    ToolCommand command{name, std::move(usage), run};
    commands.emplace(std::move(name), std::move(command));
}

std::vector<ToolCommand> toolCommands()
{
    std::vector<ToolCommand> result;
    for (const auto& entry : table()) {
        result.push_back(entry.second);
    }
    return result;
}

const ToolCommand* findToolCommand(const std::string& name)
{
    const auto& commands = table();
    const auto found = commands.find(name);
    // The pointer stays valid because map entries do not move and none is removed.
    return found == commands.end() ? nullptr : &found->second;
}

} // namespace oslayer::tool
