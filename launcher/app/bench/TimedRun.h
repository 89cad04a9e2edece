#pragma once
// One timed start of a program: the time from just before the process is created to the moment a
// given line arrives on its standard output or error stream (both go into one pipe), with every
// line it wrote until then and when each arrived. The program runs in a process group of its own,
// which is killed as soon as the line has arrived, and every process of that group is reaped.

#include <chrono>
#include <string>
#include <vector>

namespace orv::launcher_bench {

struct OutputLine {
    /// Since the start of the run.
    std::chrono::microseconds arrival;
    std::string text;
};

struct RunResult {
    /// Whether the line arrived within the time-out.
    bool reached = false;
    /// Start of the run to the line's arrival.
    std::chrono::microseconds elapsed{};
    std::vector<OutputLine> lines;
    /// Why the line did not arrive (time-out, program ended, cannot start).
    std::string failure;
};

/// Makes this process the reaper of the orphans of the programs it starts (the web engine's helper
/// processes outlive the program they belong to when it is killed).
void becomeSubreaper();

/// Starts the command (an absolute program path and its arguments, with this process's
/// environment) and waits for a line that contains the marker.
RunResult timeUntilLine(const std::vector<std::string>& command, const std::string& marker,
                        std::chrono::seconds timeout);

} // namespace orv::launcher_bench
