// Test support only: ORVupdater.exe as the end-to-end tests build it. It runs as the real program
// does and, for crash tests, can kill itself with SIGKILL when one strategy's run writes its N-th
// crash point: its log lines and the steps a move announces (updater/install/CrashPointObserver.h) each count as
// one, so that every change to the disk has a point before and after it. For power-cut tests it
// first cuts the power of the volume that holds a given path (testing/PowerCutVolume.h): every
// write not yet on that disk is lost, as the machine's power going off would lose it.
//
//   ORV_TEST_KILL_STRATEGY=<strategy>  the run to watch (by its updateStrategy option)
//   ORV_TEST_KILL_AT_LINE=<N>          kill at the N-th point of that run (0 or absent: never)
//   ORV_TEST_KILL_AT_STEP=<step>       or at the first point whose text is "step: <step>"
//   ORV_TEST_KILL_AT_END=1             or once the run is over, before the program exits
//   ORV_TEST_CUT_POWER=<path>          cut the power of the volume holding the path before the kill
//   ORV_TEST_LINE_FILE=<file>          that run writes its lines to the file at its end, one a line,
//                                      so that line N of the file is crash point N
//   ORV_TEST_PAUSE_AT_STEP=<step>      that run pauses at the first point whose text is "step: <step>":
//   ORV_TEST_PAUSE_FILE=<file>         it makes the file and goes on once the test has removed it (or
//                                      after two minutes), so that a test can change the disk there
//
// That run's file calls can also be failed or recorded (test-build/FileCallShim.h), and its files
// held as another program would hold them (test-build/NameHolder.h).

#include "diagnostics/BranchingChannel.h"
#include "testing/PowerCutVolume.h"
#include "updater/app/test-build/FileCallShim.h"
#include "updater/app/test-build/NameHolder.h"
#include "updater/app/Application.h"
#include "updater/install/CrashPointObserver.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

/// Makes the file and waits until it is gone (two minutes at the most).
void pauseUntilRemoved(const std::string& file)
{
    std::ofstream(file) << "paused\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

[[noreturn]] void die()
{
    const std::string volume = environment("ORV_TEST_CUT_POWER");
    if (!volume.empty()) {
        testing_support::cutPowerOf(volume);
    }
    ::raise(SIGKILL);
    std::abort();
}

class KillingChannel : public Poco::Channel {
public:
    explicit KillingChannel(long killAt) : killAt_(killAt) {}
    void log(const Poco::Message& message) override { point(message.getText()); }

    void point(std::string text)
    {
        if (++count_ == killAt_) {
            die();
        }
        for (char& character : text) {
            character = character == '\n' ? ' ' : character;
        }
        lines_.push_back(std::move(text));
    }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    long killAt_;
    long count_ = 0;
    std::vector<std::string> lines_;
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

} // namespace

int main(int argc, char** argv)
{
    const std::string strategy = strategyOf(argc, argv);
    const bool watched = !strategy.empty() && strategy == environment("ORV_TEST_KILL_STRATEGY");
    if (watched) {
        test_build::armFileCallShim();
    }
    const std::string killAt = environment("ORV_TEST_KILL_AT_LINE");
    Poco::AutoPtr<KillingChannel> channel(new KillingChannel(watched && !killAt.empty() ? std::stol(killAt) : 0));
    std::optional<test_build::NameHolder> holder;
    if (watched) {
        holder.emplace();
    }
    const int result = orv::updater::runUpdaterProgram(argc, argv, [&] {
        if (!watched) {
            return;
        }
        // Added behind the log file's own channel, so the line is written before the kill.
        auto* splitter = dynamic_cast<holvex::logging::BranchingChannel*>(Poco::Logger::root().getChannel().get());
        if (splitter != nullptr) {
            splitter->addChannel(channel);
        }
        const std::string killStep = environment("ORV_TEST_KILL_AT_STEP");
        std::string pauseStep = environment("ORV_TEST_PAUSE_AT_STEP");
        orv::updater_components::setMoveStepObserver([&, killStep, pauseStep](const char* step) mutable {
            channel->point(std::string("step: ") + step);
            if (killStep == step) {
                die();
            }
            if (!pauseStep.empty() && pauseStep == step) {
                pauseStep.clear();
                pauseUntilRemoved(environment("ORV_TEST_PAUSE_FILE"));
            }
            holder->step(step);
        });
    });
    if (watched && environment("ORV_TEST_KILL_AT_END") == "1") {
        die();
    }
    const std::string lineFile = environment("ORV_TEST_LINE_FILE");
    if (watched && !lineFile.empty()) {
        std::ofstream out(lineFile);
        for (const std::string& line : channel->lines()) {
            out << line << "\n";
        }
    }
    return result;
}
