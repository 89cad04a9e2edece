#pragma once
// The updater program: its entry steps (log file, problem-report sender) and the application that
// runs one update strategy and answers its return code as the exit code.

#include <QCoreApplication>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv::updater {

inline constexpr const char* updaterLoggerName = "orv-updater";
inline constexpr const char* updaterApplicationName = "ORVupdater";
inline constexpr const char* updaterComponentName = "desktop-orv-updater";

/// "ORVupdater-<strategy>.log" for the raw text of the "updateStrategy" option, "ORVupdater.log"
/// without it. A text that is not a plain name (letters, digits, "-" and "_", at most 64) gives
/// "ORVupdater.log" too, so that no option can place the log file elsewhere.
std::string logFileName(const std::vector<std::string>& arguments);
/// The same for this process's own command line.
std::string logFileName();

/// Makes the process-wide problem-report sender, which reports to the event collector of the
/// backend environment, and registers its "User-Agent" header.
void initializeProblemReportSender();

/// Waits, before the updater exits, until no problem report is pending: at most 60 seconds, asking
/// every 100 ms. Unlike the general wait it asks at once, so that a run with nothing pending does
/// not sit out an interval (sending adds a report to the pending ones before it returns). A time-out
/// is logged and swallowed.
void waitForProblemReports(const std::function<std::size_t()>& pendingReports);

class Application {
public:
    Application(int& argc, char** argv);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    /// Runs the strategy of the options and answers its return code (sign-extended); -20 (the
    /// downloads failed) when the HTTP client cannot be made, -13 when anything else is thrown.
    int execute();

    /// The installation's instance id of the launcher's settings, made when missing.
    std::string readInstanceId();

private:
    int run();

    QCoreApplication application_;
    /// The launcher's settings file, launcher.ini.
    std::string settingsFile_;
};

/// The whole program: logging, the problem-report sender, the application. Never throws.
/// `afterLoggingSetUp`, when given, runs once logging is set up (test builds watch the log there).
int runUpdaterProgram(int argc, char** argv, const std::function<void()>& afterLoggingSetUp = {});

} // namespace orv::updater
