// orv-oslayer: seeds and dumps the state of the machine that the OS layer emulates.
//
//     orv-oslayer [--root <folder>] <command> [arguments...]
//
// "--root" sets ORV_SYSTEM_ROOT for this run; without it the variable of the environment applies.

#include "oslayer/machine/MachineRoot.h"
#include "oslayer/tool/ToolCommands.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

namespace {

void printUsage(std::ostream& out)
{
    out << "usage: orv-oslayer [--root <folder>] <command> [arguments...]\n"
           "commands:\n";
    for (const auto& command : oslayer::tool::toolCommands()) {
        out << "  " << command.usage << '\n';
    }
}

} // namespace

int main(int argc, char** argv)
{
    using namespace oslayer::tool;
    Arguments words(argv + 1, argv + argc);
    std::size_t next = 0;
    if (next < words.size() && words[next] == "--root") {
        if (next + 1 >= words.size()) {
            std::cerr << "orv-oslayer: --root needs a folder\n";
            return exitUsage;
        }
        ::setenv(oslayer::machineRootVariable, words[next + 1].c_str(), 1);
        next += 2;
    }
    if (next >= words.size() || words[next] == "help" || words[next] == "--help") {
        printUsage(next >= words.size() ? std::cerr : std::cout);
        return next >= words.size() ? exitUsage : exitSuccess;
    }
    const ToolCommand* command = findToolCommand(words[next]);
    if (command == nullptr) {
        std::cerr << "orv-oslayer: unknown command '" << words[next] << "'\n";
        printUsage(std::cerr);
        return exitUsage;
    }
    try {
        return command->run(Arguments(words.begin() + static_cast<std::ptrdiff_t>(next) + 1, words.end()),
                            std::cout, std::cerr);
    } catch (const std::exception& error) {
        std::cerr << "orv-oslayer " << command->name << ": " << error.what() << '\n';
        return exitFailure;
    }
}
