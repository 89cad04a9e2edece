#include "testing/PairedRuns.h"

#include <algorithm>
#include <exception>

namespace testing_support {

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

PairedResult runPaired(const std::string& name, int rounds, const TimedSide& ours, const TimedSide& raw)
{
    PairedResult result;
    result.name = name;
    std::vector<double> ratios;
    try {
        ours();
        raw();
        for (int round = 0; round < rounds; ++round) {
            double oursTime = 0;
            double rawTime = 0;
            if (round % 2 == 0) {
                oursTime = ours().count();
                rawTime = raw().count();
            } else {
                rawTime = raw().count();
                oursTime = ours().count();
            }
            result.ours.push_back(oursTime);
            result.raw.push_back(rawTime);
            ratios.push_back(rawTime > 0 ? oursTime / rawTime : 0);
            std::printf("%s round %d: ours %.1f ms, raw %.1f ms, ratio %.2f\n", name.c_str(), round + 1,
                        oursTime * 1000, rawTime * 1000, ratios.back());
            std::fflush(stdout);
        }
    } catch (const std::exception& error) {
        result.failure = error.what();
        std::printf("%s failed: %s\n", name.c_str(), error.what());
    }
    result.oursMedian = median(result.ours);
    result.rawMedian = median(result.raw);
    result.ratioMedian = median(ratios);
    std::sort(ratios.begin(), ratios.end());
    result.ratios = ratios;
    if (!result.ours.empty()) {
        result.oursMinimum = *std::min_element(result.ours.begin(), result.ours.end());
        result.rawMinimum = *std::min_element(result.raw.begin(), result.raw.end());
        result.ratioOfMinimums = result.rawMinimum > 0 ? result.oursMinimum / result.rawMinimum : 0;
    }
    return result;
}

void printPaired(const PairedResult& result, const char* oursName, const char* rawName)
{
    std::printf("%s: %zu rounds; median %s %.1f ms, median %s %.1f ms, median of the paired ratios %.2f\n",
                result.name.c_str(), result.ours.size(), oursName, result.oursMedian * 1000, rawName,
                result.rawMedian * 1000, result.ratioMedian);
    std::fflush(stdout);
}

void printStability(const PairedResult& result)
{
    if (result.ratios.empty()) {
        return;
    }
    const std::vector<double>& ratios = result.ratios;
    const std::size_t count = ratios.size();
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
        std::replace(reason.begin(), reason.end(), '\n', ' ');
        std::snprintf(line, sizeof line, "%s: - (target %.2g): missed (%s)", target.c_str(), limit, reason.c_str());
    } else {
        std::snprintf(line, sizeof line, "%s: %.2f (target %.2g): %s", target.c_str(), ratio, limit,
                      ratio <= limit ? "met" : "missed");
    }
    return line;
}

} // namespace testing_support
