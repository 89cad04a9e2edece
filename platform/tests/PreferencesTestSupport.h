#pragma once
// Shared by the preferences tests: a fresh machine with an interactive user, the log lines in a
// compact form, whole files, and runs of orv-preferences-probe.

#include "foundation/TracedError.h"
#include "testing/FileContents.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace preferences_test {

/// The interactive user's SID on every test machine.
inline constexpr const char* interactiveUserSid = "S-1-5-21-7-7-7-1001";

/// A fresh machine whose console session 1 runs the interactive user's shell, and a log capture.
class MachineTest : public ::testing::Test {
protected:
    MachineTest();

    /// Every captured line as "<level letter>: <text>" ("I: Setting value ..."), thread prefix removed.
    std::vector<std::string> logged() const;
    /// The lines that contain the text.
    std::vector<std::string> loggedContaining(const std::string& text) const;

    /// <root>/LocalAppData/QuvCorp/Holvex/Configuration/config.json and the machine-wide one.
    static std::string userFilePath();
    static std::string machineFilePath();

    /// The message of the error the call throws, or "<no error>".
    template <typename Call>
    static std::string errorMessage(Call&& call)
    {
        try {
            call();
        } catch (const holvex::error_handling::TracedError& error) {
            return error.message();
        }
        return "<no error>";
    }

    testing_support::TemporaryMachineRoot root;
    testing_support::LogCapture capture;
};

using testing_support::readFile;
using testing_support::writeFile;

struct ProbeRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

/// Starts orv-preferences-probe with the arguments on the current machine root.
class ProbeProcess {
public:
    explicit ProbeProcess(const std::vector<std::string>& arguments);
    ~ProbeProcess();
    ProbeProcess(const ProbeProcess&) = delete;
    ProbeProcess& operator=(const ProbeProcess&) = delete;

    /// Waits for the end and collects what it printed.
    ProbeRun wait();
    /// Ends the probe at once (SIGKILL), wherever it is.
    void kill();

private:
    testing_support::TemporaryDirectory scratch_{"orv-preferences-probe"};
    int pid_ = -1;
    bool waited_ = false;
};

inline ProbeRun runProbe(const std::vector<std::string>& arguments)
{
    return ProbeProcess(arguments).wait();
}

} // namespace preferences_test
