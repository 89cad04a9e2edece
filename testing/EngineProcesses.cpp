/*
 * Walks the process tree below a pid through Linux's /proc to list processes, count renderers and
 * add up memory. Both tree walks keep a list of parents still to expand and take the newest from
 * its end, so neither recurses. The tree goes on changing while it is read: a file that can't be
 * opened yields an empty command line, no children or zero memory, not an error.
 */
#include "testing/EngineProcesses.h"

#include <fstream>
#include <iterator>
#include <string>

namespace testing_support {

namespace {

std::string commandLineOf(pid_t process)
{
    std::ifstream file("/proc/" + std::to_string(process) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The kernel ends each argument with a NUL byte, so the last one leaves a trailing space.
    for (char& character : text) {
        character = character == '\0' ? ' ' : character;
    }
    return text;
}

std::vector<pid_t> childrenOf(pid_t process)
{
    const std::string id = std::to_string(process);
    std::ifstream file("/proc/" + id + "/task/" + id + "/children");
    std::vector<pid_t> children;
    // The pids are separated by spaces; extraction stops at the end, or at once when the file did
    // not open.
    for (pid_t child = 0; file >> child;) {
        children.push_back(child);
    }
    return children;
}

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

std::vector<pid_t> descendantsOf(pid_t root)
{
    std::vector<pid_t> found;
    std::vector<pid_t> parents{root};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const pid_t child : childrenOf(parent)) {
            found.push_back(child);
            parents.push_back(child);
        }
    }
    return found;
}

int rendererProcessesBelow(pid_t root)
{
    int renderers = 0;
    std::vector<pid_t> parents{root};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        const std::string parentLine = commandLineOf(parent);
        // The other zygote starts the engine's unsandboxed helpers.
        const bool sandboxedZygote = contains(parentLine, "--type=zygote") && !contains(parentLine, "--no-zygote-sandbox");
        for (const pid_t child : childrenOf(parent)) {
            const std::vector<pid_t> grandchildren = childrenOf(child);
            // Say the zygote has children 11, with none of its own, and 12, which started 13. Then
            // 11 counts and 12 does not; 12 is expanded later, and since it keeps the zygote's
            // command line, 13 counts in its turn.
            if (sandboxedZygote && grandchildren.empty()) {
                ++renderers;
            }
            parents.push_back(child);
        }
    }
    return renderers;
}

long residentKilobytesOfProcessTree(pid_t root)
{
    const auto residentOf = [](pid_t process) {
        std::ifstream status("/proc/" + std::to_string(process) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                // Skips the six characters of the label; stol passes over the blanks and stops
                // before the unit.
                return std::stol(line.substr(6));
            }
        }
        return 0L;
    };
    // descendantsOf leaves the root out, so it is added here. Pages that processes share count
    // once for each of them.
    long total = residentOf(root);
    for (const pid_t process : descendantsOf(root)) {
        total += residentOf(process);
    }
    return total;
}

} // namespace testing_support
