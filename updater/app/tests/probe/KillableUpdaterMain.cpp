// Test support only: ORVupdater.exe as the end-to-end tests build it. It runs as the real program
// does and, for crash tests, can kill itself with SIGKILL when one strategy's run writes its N-th
// log line. Every log line of a move falls between two of its steps on the disk, so the N-th line
// is a crash point.
//
//   ORV_TEST_KILL_STRATEGY=<strategy>  the run to watch (by its updateStrategy option)
//   ORV_TEST_KILL_AT_LINE=<N>          kill at the N-th line of that run (0 or absent: never)
//   ORV_TEST_LINE_COUNT_FILE=<file>    that run appends "<strategy> <lines>" to the file at its end

#include "updater/app/Application.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/SplitterChannel.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class KillingChannel : public Poco::Channel {
public:
    explicit KillingChannel(long killAt) : killAt_(killAt) {}
    void log(const Poco::Message&) override
    {
        if (++count_ == killAt_) {
            ::raise(SIGKILL);
        }
    }
    long count() const { return count_; }

private:
    long killAt_;
    long count_ = 0;
};

std::string strategyOf(int argc, char** argv)
{
    const std::string option = "/updateStrategy=";
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument.rfind(option, 0) == 0) {
            std::string value = argument.substr(option.size());
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
    }
    return {};
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

int main(int argc, char** argv)
{
    const std::string strategy = strategyOf(argc, argv);
    const bool watched = !strategy.empty() && strategy == environment("ORV_TEST_KILL_STRATEGY");
    const std::string killAt = environment("ORV_TEST_KILL_AT_LINE");
    Poco::AutoPtr<KillingChannel> channel(new KillingChannel(watched && !killAt.empty() ? std::stol(killAt) : 0));
    const int result = orv::updater::runUpdaterProgram(argc, argv, [&] {
        if (!watched) {
            return;
        }
        // Added behind the log file's own channel, so the line is written before the kill.
        auto* splitter = dynamic_cast<Poco::SplitterChannel*>(Poco::Logger::root().getChannel().get());
        if (splitter != nullptr) {
            splitter->addChannel(channel);
        }
    });
    const std::string countFile = environment("ORV_TEST_LINE_COUNT_FILE");
    if (watched && !countFile.empty()) {
        std::ofstream(countFile, std::ios::app) << strategy << " " << channel->count() << "\n";
    }
    return result;
}
