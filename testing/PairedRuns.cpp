/*
 * Times two ways of doing the same work against each other and prints how they compare. A result
 * is built in one pass: warm-up runs, timed rounds, optional traced runs, then the medians and
 * minimums over whatever was gathered. An exception from a run ends the gathering but not the
 * summary, so the finished rounds still count and the failure text travels in the result. The
 * printing functions only read that result.
 */
#include "testing/PairedRuns.h"

#include "testing/ProcessCosts.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

namespace testing_support {

double median(std::vector<double> values)
{
    // Reached when a run failed before the first round ended, or when processor time was not asked
    // for.
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    // An even count averages the two middle values: 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

namespace {

double processorSeconds()
{
    return processorSecondsOfThisProcess() + processorSecondsOfChildren();
}

/// One timed run of the side, and the processor time it took when asked for.
double timed(const TimedSide& side, bool processorTime, std::vector<double>& processor)
{
    const double before = processorTime ? processorSeconds() : 0;
    // The side reports its own measured part, whereas the processor time spans the whole call,
    // with any setup the side leaves out of its figure.
    const double seconds = side().count();
    if (processorTime) {
        processor.push_back(processorSeconds() - before);
    }
    return seconds;
}

long syncsOf(const TimedSide& side)
{
    // The duration the side returns is dropped, since tracing slows the run.
    return traceThisProcess([&] { side(); }, syncSystemCalls()).count(syncSystemCalls());
}

} // namespace

PairedResult runPaired(const std::string& name, int rounds, const TimedSide& ours, const TimedSide& raw,
                       const PairedCosts& costs)
{
    PairedResult result;
    result.name = name;
    std::vector<double> ratios;
    try {
        // These runs take first-use costs such as cold caches out of the rounds. A failure here
        // leaves no rounds at all.
        ours();
        raw();
        for (int round = 0; round < rounds; ++round) {
            double oursTime = 0;
            double rawTime = 0;
            if (round % 2 == 0) {
                oursTime = timed(ours, costs.processorTime, result.oursProcessor);
                rawTime = timed(raw, costs.processorTime, result.rawProcessor);
            } else {
                rawTime = timed(raw, costs.processorTime, result.rawProcessor);
                oursTime = timed(ours, costs.processorTime, result.oursProcessor);
            }
            // Stored only once both sides have finished, so a run that throws leaves no half pair
            // and the wall times and ratios keep equal lengths.
            result.ours.push_back(oursTime);
            result.raw.push_back(rawTime);
            ratios.push_back(rawTime > 0 ? oursTime / rawTime : 0);
            std::printf("%s round %d: ours %.1f ms, raw %.1f ms, ratio %.2f\n", name.c_str(), round + 1,
                        oursTime * 1000, rawTime * 1000, ratios.back());
            std::fflush(stdout);
        }
        // Comes after the rounds so that tracing cannot disturb their times; if it throws, the
        // rounds are kept and a count not reached stays -1.
        if (costs.syncCount) {
            result.oursSyncs = syncsOf(ours);
            result.rawSyncs = syncsOf(raw);
        }
    } catch (const std::exception& error) {
        result.failure = error.what();
        std::printf("%s failed: %s\n", name.c_str(), error.what());
    }
    result.oursMedian = median(result.ours);
    result.rawMedian = median(result.raw);
    result.oursProcessorMedian = median(result.oursProcessor);
    result.rawProcessorMedian = median(result.rawProcessor);
    result.ratioMedian = median(ratios);
    // From here on a ratio's position no longer tells its round; printStability relies on this
    // order for its range and quarters.
    std::sort(ratios.begin(), ratios.end());
    result.ratios = ratios;
    // Both sides have as many entries, so one check covers the two min_element calls, which must
    // not be dereferenced on an empty list.
    if (!result.ours.empty()) {
        result.oursMinimum = *std::min_element(result.ours.begin(), result.ours.end());
        result.rawMinimum = *std::min_element(result.raw.begin(), result.raw.end());
        result.ratioOfMinimums = result.rawMinimum > 0 ? result.oursMinimum / result.rawMinimum : 0;
    }
    return result;
}

namespace {

/// " (processor 12.3 ms, 437 syncs)" with what was measured; "" when nothing was.
std::string costsText(bool processorTime, double processorMedian, long syncs)
{
    std::string parts;
    if (processorTime) {
        char text[64];
        std::snprintf(text, sizeof text, "processor %.1f ms", processorMedian * 1000);
        parts = text;
    }
    // Zero is a real count and is printed; only the -1 of an unmeasured side is left out.
    if (syncs >= 0) {
        parts += (parts.empty() ? "" : ", ") + std::to_string(syncs) + " syncs";
    }
    return parts.empty() ? parts : " (" + parts + ")";
}

} // namespace

void printPaired(const PairedResult& result, const char* oursName, const char* rawName)
{
    const bool processorTime = !result.oursProcessor.empty();
    std::printf("%s: %zu rounds; median %s %.1f ms%s, median %s %.1f ms%s, median of the paired ratios %.2f\n",
                result.name.c_str(), result.ours.size(), oursName, result.oursMedian * 1000,
                costsText(processorTime, result.oursProcessorMedian, result.oursSyncs).c_str(), rawName,
                result.rawMedian * 1000, costsText(processorTime, result.rawProcessorMedian, result.rawSyncs).c_str(),
                result.ratioMedian);
    std::fflush(stdout);
}

void printStability(const PairedResult& result)
{
    if (result.ratios.empty()) {
        return;
    }
    const std::vector<double>& ratios = result.ratios;
    const std::size_t count = ratios.size();
    // The quarter index is cut off evenly at both ends: 9 ratios give (9 - 1) / 4 = 2, so the
    // middle half runs from index 2 to index 6. A single ratio serves as all four bounds.
    std::printf("%s: paired ratios from %.2f to %.2f, the middle half from %.2f to %.2f; minimums %.1f ms and "
                "%.1f ms, their ratio %.2f (median ratio %.2f)\n",
                result.name.c_str(), ratios.front(), ratios.back(), ratios[(count - 1) / 4],
                ratios[count - 1 - (count - 1) / 4],
                result.oursMinimum * 1000, result.rawMinimum * 1000, result.ratioOfMinimums, result.ratioMedian);
    std::fflush(stdout);
}

std::string targetLine(const std::string& target, double ratio, double limit, const std::string& failure)
{
    char line[512];
    if (!failure.empty()) {
        std::string reason = failure;
        // Keeps the report on one line when the failure text spans several.
        std::replace(reason.begin(), reason.end(), '\n', ' ');
        // A long reason is cut to fit the buffer, which can drop the closing parenthesis.
        std::snprintf(line, sizeof line, "%s: - (target %.2g): missed (%s)", target.c_str(), limit, reason.c_str());
    } else {
        // The verdict compares the unrounded ratio: 1.204 against a limit of 1.2 prints as 1.20
        // and is still missed.
        std::snprintf(line, sizeof line, "%s: %.2f (target %.2g): %s", target.c_str(), ratio, limit,
                      ratio <= limit ? "met" : "missed");
    }
    return line;
}

} // namespace testing_support
