#pragma once
// Benchmarks that compare our program with raw tools doing the same work: the two sides run
// interleaved (first one, then the other, alternating which goes first), and each round's ratio
// pairs runs made under the same load, so that a loaded machine moves both sides alike. The
// result is the median of the rounds' ratios, beside each side's median time.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

/// One run of one side, answering how long the measured part took; throws std::exception (with a
/// text saying what failed) when the run did not do its work.
using TimedSide = std::function<std::chrono::duration<double>()>;

struct PairedResult {
    std::string name;
    /// Seconds, in run order.
    std::vector<double> ours;
    std::vector<double> raw;
    double oursMedian = 0;
    double rawMedian = 0;
    /// The median of ours[i] / raw[i].
    double ratioMedian = 0;
    /// The paired ratios, sorted.
    std::vector<double> ratios;
    /// The fastest run of each side and their ratio: the figure least moved by a loaded machine,
    /// where the load only ever adds time.
    double oursMinimum = 0;
    double rawMinimum = 0;
    double ratioOfMinimums = 0;
    /// Processor seconds of each timed run (this process and the processes it ran and waited for),
    /// in run order, and their medians; empty unless asked for.
    std::vector<double> oursProcessor;
    std::vector<double> rawProcessor;
    double oursProcessorMedian = 0;
    double rawProcessorMedian = 0;
    /// The sync calls of one more, untimed run of each side; -1 unless asked for.
    long oursSyncs = -1;
    long rawSyncs = -1;
    /// Empty when every run did its work; otherwise what failed (the rounds stop there).
    std::string failure;
};

/// What a benchmark measures beside the wall time of its rounds.
struct PairedCosts {
    /// The processor time of each timed run: this process's and that of the processes it ran and
    /// waited for (a loopback server of the benchmark counts on both sides alike).
    bool processorTime = false;
    /// The calls that make data durable (fsync and its kin) of one more run of each side, made
    /// under strace after the rounds; that run is not timed.
    bool syncCount = false;
};

double median(std::vector<double> values);

/// One unmeasured run of each side, then `rounds` rounds of one run of each, the side that goes
/// first alternating; prints each round as it ends.
PairedResult runPaired(const std::string& name, int rounds, const TimedSide& ours, const TimedSide& raw,
                       const PairedCosts& costs = {});

/// Prints the medians of a result, with the processor time and sync count beside each side's wall
/// time when they were measured.
void printPaired(const PairedResult& result, const char* oursName, const char* rawName);

/// Prints how stable the result was: the range of the paired ratios and of their middle half, the
/// ratio of the minimums beside the median ratio.
void printStability(const PairedResult& result);

/// "<target>: <ratio> (target <limit>): met|missed", the ratio with two decimals; a failure is
/// "missed" with its reason in parentheses.
std::string targetLine(const std::string& target, double ratio, double limit, const std::string& failure = {});

/// Seconds of a steady-clock span.
inline std::chrono::duration<double> since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::steady_clock::now() - start;
}

} // namespace testing_support
