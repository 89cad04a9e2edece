#pragma once
// What a benchmarked job costs beside its wall time: the processor time it used and the system
// calls it made, read with strace (Debian's strace package; the benchmarks run as a user that may
// trace its own processes).

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

/// Processor seconds (user and system) used so far by this process, or by its children that have
/// been waited for.
double processorSecondsOfThisProcess();
double processorSecondsOfChildren();

/// The system calls that ask the kernel to make data durable.
const std::vector<std::string>& syncSystemCalls();

/// One strace summary (`strace -c`): the calls of each system call and their total.
struct SystemCallSummary {
    std::map<std::string, long> calls;
    long total = 0;

    long count(const std::string& name) const;
    /// The sum over the names.
    long count(const std::vector<std::string>& names) const;
};

/// Runs the program with the arguments under `strace -f -c` (children followed) and answers its
/// summary and exit status (0-255); `only` limits the count to those system calls. Throws when
/// strace cannot run or leaves no summary.
SystemCallSummary traceProgram(const std::string& program, const std::vector<std::string>& arguments,
                               int& exitStatus, const std::vector<std::string>& only = {});

/// Runs the program with the arguments under strace, writing every system call of every process
/// it starts, with times and file names, to "<prefix>.<process id>"; its exit status.
int traceProgramToFiles(const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& prefix);

/// Runs `body` with strace attached to every thread of this process and to every process it starts
/// meanwhile, counting only the system calls named; the summary of what they made. Tracing slows
/// everything down: a counting run is never a timed one.
SystemCallSummary traceThisProcess(const std::function<void()>& body, const std::vector<std::string>& only);
/// The same for the calling thread alone.
SystemCallSummary traceThisThread(const std::function<void()>& body, const std::vector<std::string>& only);

} // namespace testing_support
