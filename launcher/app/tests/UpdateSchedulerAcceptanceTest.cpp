// The launcher's update scheduler with the real updater program on a fake machine: its own timer
// starts the check, the real process launcher runs ORVupdater.exe against a loopback update server
// with signed manifests, and the prefetched copy runs only when its code signature is the
// launcher's own.

#include "launcher/app/update/LauncherUpdateScheduler.h"
#include "launcher/app/update/UpdateScheduler.h"
#include "testing/FileContents.h"
#include "testing/ReportCollector.h"
#include "oslayer/security/CodeSigning.h"
#include "oslayer/seeds/CodeSigningSeeds.h"
#include "testing/CodeSigningFixtures.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"
#include "testing/TemporaryDirectory.h"
#include "testing/UpdaterMachine.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>

#if defined(ORV_TEST_SIGNED_UPDATER) && defined(ORV_TEST_SIGNING_KEY)

namespace {

namespace fs = std::filesystem;
using holvex::updater_metadata::UpdateScheduler;
using holvex::updater_metadata::UpdateStrategy;
using orv::launcher_application::LauncherUpdateScheduler;
using orv::launcher_application::internals::LauncherUpdateParameters;
using testing_support::ComponentRelease;

class UpdateSchedulerAcceptance : public ::testing::Test, protected testing_support::SelfUpdateReleases {
protected:
    UpdateSchedulerAcceptance()
    {
        maker = signing.issueSigner("Falkrin Orv Test Signing", "7001");
        // The updater without its debugging sections: a few megabytes to hash, sign and serve in
        // place of more than a hundred.
        const fs::path scratch = fs::path(scratchFolder.path());
        const testing_support::ToolResult stripped = testing_support::runProgram(
            "/usr/bin/strip", {"--strip-debug", "-o", (scratch / "ORVupdater.exe").string(), ORV_TEST_SIGNED_UPDATER});
        if (stripped.exitCode != 0) {
            throw std::runtime_error("strip failed: " + stripped.err);
        }
        updaterProgram = (scratch / "ORVupdater.exe").string();
        signing.sign(updaterProgram, maker);
        const std::string trustStore = testing_support::readFile(server.server().trustStorePath());
        updaterV1 = {"1.0.0.0",
                     {{"ORVupdater.exe", testing_support::readFile(scratch / "ORVupdater.exe")},
                      {"ORVupdater.exe.sig", testing_support::readFile(scratch / "ORVupdater.exe.sig")},
                      {"resources/certificates.pem", trustStore}}};
        updaterV2 = {"2.0.0.0", updaterV1.files};
        server.publish("desktop-orv-launcher", launcherV2);
        server.publish("desktop-orv-updater", updaterV2);
        installed = std::make_unique<testing_support::InstalledLauncher>(server, updaterProgram, launcherV1, updaterV1);
        // The running launcher: the installed one, signed by the maker like the updater.
        oslayer::seedCodeSigningTrustRoot(signing.rootCertificateFile());
        signing.sign(launcherProgram(), maker);
    }

    ~UpdateSchedulerAcceptance() override { scheduler.reset(); }

    fs::path folder() const { return installed->machine.dataFolder; }
    std::string launcherProgram() const { return (folder() / "ORVlauncher.exe").string(); }
    fs::path copyFolder() const { return installed->machine.prefetchFolder() / "desktop-orv-updater"; }

    /// The launcher's scheduler for the launcher's folder, a check never made before and the
    /// running launcher as the expected signer; its timer runs on the manual clock.
    void startScheduler()
    {
        holvex::updater_metadata::UpdateSchedulerSystem system = holvex::updater_metadata::UpdateSchedulerSystem::real();
        system.networkAdapterAvailable = [this] { return adapter.load(); };
        system.timerClock = &timerClock;
        const std::string reference = launcherProgram();
        system.prefetchedUpdaterProblem = [reference](const std::string& program) {
            return holvex::updater_metadata::programSignatureProblem(program, reference);
        };
        // The launcher's folder on this machine, named here rather than through the launcher's
        // process-wide folders, which keep the first machine root of the process.
        auto parameters = std::make_unique<LauncherUpdateParameters>(
            folder().string(),
            orv::launcher_application::composePrefetchFolder(QString::fromStdString(folder().string())).toStdString());
        ASSERT_EQ(parameters->prefetchFolder(), installed->machine.prefetchFolder().string());
        scheduler = std::make_unique<LauncherUpdateScheduler>(
            std::move(parameters), std::make_unique<holvex::process_launching::ProcessLauncher>(),
            orv::launcher::TickTimePoint(), sleepController, [] { return true; }, system);
        const std::pair<void (UpdateScheduler::*)(), const char*> recorded[] = {
            {&UpdateScheduler::aboutToCheck, "aboutToCheck"},
            {&UpdateScheduler::updateCheckStarted, "updateCheckStarted"},
            {&UpdateScheduler::updateChecked, "updateChecked"},
            {&UpdateScheduler::updateAvailable, "updateAvailable"},
            {&UpdateScheduler::noUpdateAvailable, "noUpdateAvailable"},
            {&UpdateScheduler::updateCheckFailed, "updateCheckFailed"}};
        for (const auto& [signal, name] : recorded) {
            QObject::connect(scheduler.get(), signal, scheduler.get(), [this, name = std::string(name)] {
                emitted.push_back(name);
            });
        }
        scheduler->start();
    }

    /// Lets the timer's first firing come (a check is due: one second) and waits until the check has
    /// ended with one of the final signals, or for `quiet` when none is expected.
    void firstCheck(std::chrono::milliseconds quiet = std::chrono::milliseconds(0))
    {
        timerClock.advance(std::chrono::seconds(1));
        const auto ended = [this] {
            for (const char* last : {"updateAvailable", "noUpdateAvailable", "updateCheckFailed"}) {
                if (std::find(emitted.begin(), emitted.end(), last) != emitted.end()) {
                    return true;
                }
            }
            return false;
        };
        if (quiet.count() > 0) {
            ASSERT_TRUE(QTest::qWaitFor([this] { return log.contains("halting update launch."); }, 30000))
                << log.dump();
            QTest::qWait(static_cast<int>(quiet.count()));
            return;
        }
        ASSERT_TRUE(QTest::qWaitFor(ended, 60000)) << log.dump();
        ASSERT_TRUE(QTest::qWaitFor([this] { return !scheduler->isRunning(); }, 30000));
        QTest::qWait(50);
    }

    /// The options of a scheduled run as the updater logs what it got, values in quotes.
    std::string loggedOptions(const std::string& strategy) const
    {
        return "/clientUpdatePath=\"" + folder().string() +
               "\" /noElevationRequired /previousClientVersion=\"2.7.2.46\" /redistUpdatePath=\"" +
               folder().string() + "\" /silent /updateClient /updateRedist /updateStrategy=\"" + strategy + "\"";
    }

    /// A scheduled run as the process launcher describes it: program, folder and arguments.
    std::string launchValues(const fs::path& program, const std::string& strategy) const
    {
        return "Command: " + program.string() + ", Initial Directory: " + program.parent_path().string() +
               ", Elevation Mode: DontChange, Arguments: { /clientUpdatePath=" + folder().string() +
               " /noElevationRequired /previousClientVersion=2.7.2.46 /redistUpdatePath=" + folder().string() +
               " /silent /updateClient /updateRedist /updateStrategy=" + strategy +
               " }, Success Range: Zero|GreaterThanZero.";
    }

    /// Publishes the second updater release with its program signed by the signer of the fixtures,
    /// and timestamped by their time-stamping authority when one is given.
    void publishUpdaterSignedBy(const testing_support::CodeSigningFixtures& fixtures, const std::string& signer,
                                const std::string& timeStampingAuthority = {})
    {
        const fs::path program = fs::path(scratchFolder.path()) / signer / "ORVupdater.exe";
        testing_support::writeFile(program, updaterV2.files.at("ORVupdater.exe"));
        fixtures.sign(program.string(), signer);
        if (!timeStampingAuthority.empty()) {
            fixtures.timestamp(program.string(), timeStampingAuthority, std::chrono::system_clock::now());
        }
        updaterV2.files["ORVupdater.exe.sig"] = testing_support::readFile(program.string() + ".sig");
        server.publish("desktop-orv-updater", updaterV2);
    }

    testing_support::CodeSigningFixtures signing;
    std::string maker;
    testing_support::TemporaryDirectory scratchFolder;
    std::string updaterProgram;
    testing_support::UpdateServer server{ORV_TEST_SIGNING_KEY};
    std::unique_ptr<testing_support::InstalledLauncher> installed;

    testing_support::LogCapture log;
    testing_support::ManualClock timerClock;
    holvex::scheduling::SleepController sleepController;
    std::atomic<bool> adapter{true};
    std::vector<std::string> emitted;
    std::unique_ptr<LauncherUpdateScheduler> scheduler;
};

TEST_F(UpdateSchedulerAcceptance, TheFirstCheckPrefetchesThenDownloadsWithTheCopyAndReadyInstallsAtQuit)
{
    startScheduler();
    firstCheck();
    EXPECT_EQ(emitted, (std::vector<std::string>{"aboutToCheck", "updateCheckStarted", "updateChecked",
                                                 "updateAvailable"}));

    // The installed updater ran in the launcher's folder and prefetched a copy of itself, and that
    // copy ran in its own folder and downloaded the launcher's update.
    const fs::path installedUpdater = folder() / "ORVupdater.exe";
    const fs::path copy = copyFolder() / "ORVupdater.exe";
    EXPECT_EQ(log.count("Launching process: "), 2u) << log.dump();
    EXPECT_EQ(log.count("Process finished successfully with exit code 0. " +
                        launchValues(installedUpdater, "BackgroundPrefetch")),
              1u)
        << log.dump();
    EXPECT_EQ(log.count("Process finished successfully with exit code 1. " + launchValues(copy, "BackgroundNormal")),
              1u);
    EXPECT_TRUE(log.contains("Launch update, BackgroundPrefetch, starting under PID "));
    EXPECT_TRUE(log.contains("Launch update, BackgroundNormal, starting under PID "));

    // What each run's own log says about where it ran, what it got and how it ended.
    const std::pair<const char*, fs::path> runs[] = {{"BackgroundPrefetch", folder()},
                                                     {"BackgroundNormal", copyFolder()}};
    for (const auto& [strategy, directory] : runs) {
        const std::string updaterLog = installed->machine.log(std::string("ORVupdater-") + strategy + ".log");
        for (const std::string& line :
             {"Current working directory: '" + directory.string() + "', filesystem: ",
              "Performing a " + std::string(strategy) + " process with command line options '" +
                  loggedOptions(strategy) + "'.\n",
              std::string(strategy == std::string("BackgroundPrefetch")
                              ? "Background exit code 0: Returned successfully..\n"
                              : "Background exit code 1: Update pending.\n")}) {
            EXPECT_NE(updaterLog.find(line), std::string::npos) << line << "\n" << updaterLog;
        }
    }
    EXPECT_EQ(testing_support::readFile(copy), updaterV2.files.at("ORVupdater.exe"));
    EXPECT_EQ(testing_support::readFile(installed->machine.downloadFolder() / "desktop-orv-launcher" /
                                         "ORVlauncher.exe"),
              "launcher 2, a longer build");
    EXPECT_FALSE(log.contains("Could not run updater"));
    EXPECT_NE(scheduler->lastCheck(), orv::launcher::TickTimePoint());

    // The launcher quits: the checked copy runs Ready, which starts the Move of the download.
    holvex::process_launching::ProcessLauncher quitLauncher;
    ASSERT_TRUE(holvex::updater_metadata::runUpdaterImmediately(
        UpdateStrategy::Ready, scheduler->parameters(),
        orv::launcher_application::joinPaths(scheduler->parameters().prefetchFolder(), "desktop-orv-updater"),
        quitLauncher, [reference = launcherProgram()](const std::string& program) {
            return holvex::updater_metadata::programSignatureProblem(program, reference);
        }));
    EXPECT_TRUE(log.contains("Launched updater from '" + copy.string() + "'. It has process ID "));
    ASSERT_TRUE(installed->waitForLog("ORVupdater-Move.log", "The updater exited (Move) with return code"))
        << installed->machine.log("ORVupdater-Ready.log");
    EXPECT_NE(installed->machine.log("ORVupdater-Move.log")
                  .find("The updater exited (Move) with return code 0, Returned successfully..\n"),
              std::string::npos)
        << installed->machine.log("ORVupdater-Move.log");
    EXPECT_EQ(testing_support::readFile(folder() / "ORVlauncher.exe"), "launcher 2, a longer build");
    EXPECT_EQ(testing_support::readFile(folder() / "data" / "new.bin"), "new in 2");
}

TEST_F(UpdateSchedulerAcceptance, AnUpToDateInstallEndsWithNoUpdateAndNoReport)
{
    server.publish("desktop-orv-launcher", launcherV1);
    server.publish("desktop-orv-updater", updaterV1);
    report_test::ReportCollector reports;
    startScheduler();
    firstCheck();
    EXPECT_EQ(emitted, (std::vector<std::string>{"aboutToCheck", "updateCheckStarted", "updateChecked",
                                                 "noUpdateAvailable"}));
    EXPECT_NE(installed->machine.log("ORVupdater-BackgroundNormal.log")
                  .find("Background exit code 0: Returned successfully..\n"),
              std::string::npos)
        << installed->machine.log("ORVupdater-BackgroundNormal.log");
    EXPECT_TRUE(log.contains("Self-update check completed and found no update, next check at "));
    EXPECT_TRUE(reports.server.requests().empty());
}

TEST_F(UpdateSchedulerAcceptance, APrefetchThatFailsWithANegativeCodeIsReportedAndNothingElseRuns)
{
    server.failManifests(500);
    report_test::ReportCollector reports;
    startScheduler();
    firstCheck();
    EXPECT_EQ(emitted, (std::vector<std::string>{"aboutToCheck", "updateCheckStarted", "updateCheckFailed"}));
    EXPECT_NE(installed->machine.log("ORVupdater-BackgroundPrefetch.log")
                  .find("Background exit code -18: Updater could not download update metadata..\n"),
              std::string::npos)
        << installed->machine.log("ORVupdater-BackgroundPrefetch.log");

    const std::string error = "Failed performing an operation upon the process ID ";
    // The timer's thread logs the launch error after the failure signal went out.
    ASSERT_TRUE(QTest::qWaitFor([this] { return log.contains("Could not run updater immediately! "); }, 30000));
    EXPECT_EQ(log.count("Could not run updater immediately! " + error), 1u) << log.dump();
    EXPECT_TRUE(log.contains("Launched update strategy 'BackgroundPrefetch' failed. Supplied launch values: "));
    EXPECT_EQ(log.count("Launching process: "), 1u) << "no second run";
    EXPECT_FALSE(fs::exists(installed->machine.logs() / "ORVupdater-BackgroundNormal.log"));

    const auto bodies = reports.reports(1);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]->getValue<std::string>("type"), "client_self_update_failed");
    const Poco::JSON::Object::Ptr data = bodies[0]->getObject("data");
    EXPECT_EQ(data->getValue<std::string>("problem_sub_type"), "launching_updater_failed");
    EXPECT_EQ(data->getValue<std::string>("failure_reason"), "network") << "-18 is a network failure";
    EXPECT_EQ(data->getValue<std::string>("problematic_path").rfind(error, 0), 0u);
    EXPECT_NE(data->getValue<std::string>("problematic_path").find("Which gave the exit code -18."),
              std::string::npos)
        << data->getValue<std::string>("problematic_path");
    // The updater's outcome, not the stack of the launcher's thread that started it.
    EXPECT_EQ(data->getValue<std::string>("problematic_path").find("Stack Trace"), std::string::npos)
        << data->getValue<std::string>("problematic_path");
    EXPECT_FALSE(log.contains("Stack Trace")) << log.dump();
}

TEST_F(UpdateSchedulerAcceptance, ATamperedPrefetchedCopyIsNotStarted)
{
    // The update server hands out the updater with the signature of a build that differs from it in
    // one byte: the copy is not what the maker signed. Its manifest carries the digests of what it
    // serves, so only the code signature can tell.
    const fs::path other = fs::path(scratchFolder.path()) / "other" / "ORVupdater.exe";
    std::string bytes = updaterV2.files.at("ORVupdater.exe");
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    testing_support::writeFile(other, bytes);
    signing.sign(other.string(), maker);
    updaterV2.files["ORVupdater.exe.sig"] = testing_support::readFile(other.string() + ".sig");
    server.publish("desktop-orv-updater", updaterV2);
    report_test::ReportCollector reports;
    startScheduler();
    firstCheck();

    EXPECT_EQ(emitted, (std::vector<std::string>{"aboutToCheck", "updateCheckStarted", "updateCheckFailed"}));
    ASSERT_TRUE(QTest::qWaitFor([this] { return log.contains("Could not run updater! "); }, 30000)) << log.dump();
    EXPECT_TRUE(testing_support::readFile(copyFolder() / "ORVupdater.exe.sig") ==
                updaterV2.files.at("ORVupdater.exe.sig"))
        << "the prefetch took the changed signature";
    const std::string copy = (copyFolder() / "ORVupdater.exe").string();
    const std::string refusal =
        "The prefetched updater '" + copy + "' is not started: its signature does not verify (error 0x80096010).";
    EXPECT_TRUE(log.contains("Could not run updater! " + refusal)) << log.dump();
    EXPECT_EQ(log.count("Launching process: "), 1u) << "only the prefetch run started";
    EXPECT_FALSE(fs::exists(installed->machine.logs() / "ORVupdater-BackgroundNormal.log"));
    EXPECT_FALSE(scheduler->isRunning());
    EXPECT_EQ(scheduler->lastCheck(), orv::launcher::TickTimePoint()) << "no check was completed";

    const auto bodies = reports.reports(1);
    ASSERT_EQ(bodies.size(), 1u);
    const Poco::JSON::Object::Ptr data = bodies[0]->getObject("data");
    EXPECT_EQ(data->getValue<std::string>("problem_sub_type"), "launching_updater_failed");
    EXPECT_EQ(data->getValue<std::string>("failure_reason"), "unknown");
    EXPECT_EQ(data->getValue<std::string>("problematic_path"), refusal);

    // Nor does the launcher start it at quit.
    holvex::process_launching::ProcessLauncher quitLauncher;
    QSignalSpy launched(&quitLauncher, &holvex::process_launching::ProcessLauncher::processLaunched);
    EXPECT_FALSE(holvex::updater_metadata::runUpdaterImmediately(
        UpdateStrategy::Ready, scheduler->parameters(), copyFolder().string(), quitLauncher,
        [reference = launcherProgram()](const std::string& program) {
            return holvex::updater_metadata::programSignatureProblem(program, reference);
        }));
    EXPECT_TRUE(log.contains("Could not run updater immediately! The updater '" + copy +
                             "' is not started: its signature does not verify (error 0x80096010)."));
    EXPECT_EQ(launched.count(), 0);
    EXPECT_FALSE(fs::exists(installed->machine.logs() / "ORVupdater-Ready.log"));
}

TEST_F(UpdateSchedulerAcceptance, AnUpdaterSignedAfterTheMakersCertificateWasRenewedRunsAndInstallsAtQuit)
{
    // The routine renewal: the same subject, a serial number and a key of its own. The running
    // launcher still carries the signature of the old certificate.
    publishUpdaterSignedBy(signing, signing.issueSigner("Falkrin Orv Test Signing", "7002"));
    startScheduler();
    firstCheck();
    EXPECT_EQ(emitted, (std::vector<std::string>{"aboutToCheck", "updateCheckStarted", "updateChecked",
                                                 "updateAvailable"}))
        << log.dump();
    const fs::path copy = copyFolder() / "ORVupdater.exe";
    EXPECT_EQ(testing_support::readFile(copy.string() + ".sig"), updaterV2.files.at("ORVupdater.exe.sig"));
    EXPECT_EQ(log.count("Process finished successfully with exit code 1. " + launchValues(copy, "BackgroundNormal")),
              1u)
        << log.dump();
    EXPECT_FALSE(log.contains("Could not run updater"));

    holvex::process_launching::ProcessLauncher quitLauncher;
    ASSERT_TRUE(holvex::updater_metadata::runUpdaterImmediately(
        UpdateStrategy::Ready, scheduler->parameters(), copyFolder().string(), quitLauncher,
        [reference = launcherProgram()](const std::string& program) {
            return holvex::updater_metadata::programSignatureProblem(program, reference);
        }))
        << log.dump();
    ASSERT_TRUE(installed->waitForLog("ORVupdater-Move.log", "The updater exited (Move) with return code"));
    EXPECT_NE(installed->machine.log("ORVupdater-Move.log")
                  .find("The updater exited (Move) with return code 0, Returned successfully..\n"),
              std::string::npos)
        << installed->machine.log("ORVupdater-Move.log");
    EXPECT_EQ(testing_support::readFile(folder() / "ORVlauncher.exe"), "launcher 2, a longer build");
}

TEST_F(UpdateSchedulerAcceptance, AnUpdaterSignedInTheMakersNameByAnotherAuthorityIsNotStarted)
{
    testing_support::CodeSigningFixtures otherAuthority;
    publishUpdaterSignedBy(otherAuthority, otherAuthority.issueSigner("Falkrin Orv Test Signing", "7001"));
    startScheduler();
    firstCheck();

    EXPECT_EQ(emitted, (std::vector<std::string>{"aboutToCheck", "updateCheckStarted", "updateCheckFailed"}));
    ASSERT_TRUE(QTest::qWaitFor([this] { return log.contains("Could not run updater! "); }, 30000)) << log.dump();
    const std::string copy = (copyFolder() / "ORVupdater.exe").string();
    EXPECT_TRUE(log.contains("Could not run updater! The prefetched updater '" + copy +
                             "' is not started: its signature does not verify (error 0x800b010a)."))
        << log.dump();
    EXPECT_EQ(log.count("Launching process: "), 1u) << "only the prefetch run started";
    EXPECT_FALSE(fs::exists(installed->machine.logs() / "ORVupdater-BackgroundNormal.log"));
}

/// Three years on, the maker's certificate of a day has long run out, and so has the running
/// launcher's; the machine's clock for signature checks is set that far ahead.
class ThreeYearsOn : public UpdateSchedulerAcceptance {
protected:
    ThreeYearsOn()
    {
        oslayer::seedCodeSigningTime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() +
                                                                          std::chrono::hours(24 * 365 * 3)));
    }
};

TEST_F(ThreeYearsOn, AnUpdaterWhoseSignatureWasTimestampedRunsAndInstallsAtQuit)
{
    publishUpdaterSignedBy(signing, maker, signing.issueTimeStampingAuthority("ORV Test Time", "5001"));
    startScheduler();
    firstCheck();
    EXPECT_EQ(emitted, (std::vector<std::string>{"aboutToCheck", "updateCheckStarted", "updateChecked",
                                                 "updateAvailable"}))
        << log.dump();
    const fs::path copy = copyFolder() / "ORVupdater.exe";
    EXPECT_EQ(log.count("Process finished successfully with exit code 1. " + launchValues(copy, "BackgroundNormal")),
              1u)
        << log.dump();
    EXPECT_FALSE(log.contains("Could not run updater"));

    holvex::process_launching::ProcessLauncher quitLauncher;
    ASSERT_TRUE(holvex::updater_metadata::runUpdaterImmediately(
        UpdateStrategy::Ready, scheduler->parameters(), copyFolder().string(), quitLauncher,
        [reference = launcherProgram()](const std::string& program) {
            return holvex::updater_metadata::programSignatureProblem(program, reference);
        }))
        << log.dump();
    ASSERT_TRUE(installed->waitForLog("ORVupdater-Move.log", "The updater exited (Move) with return code"));
    EXPECT_NE(installed->machine.log("ORVupdater-Move.log")
                  .find("The updater exited (Move) with return code 0, Returned successfully..\n"),
              std::string::npos)
        << installed->machine.log("ORVupdater-Move.log");
    EXPECT_EQ(testing_support::readFile(folder() / "ORVlauncher.exe"), "launcher 2, a longer build");
}

TEST_F(ThreeYearsOn, AnUpdaterWithoutATimestampIsRefusedAsExpired)
{
    startScheduler();
    firstCheck();
    EXPECT_EQ(emitted, (std::vector<std::string>{"aboutToCheck", "updateCheckStarted", "updateCheckFailed"}));
    ASSERT_TRUE(QTest::qWaitFor([this] { return log.contains("Could not run updater! "); }, 30000)) << log.dump();
    const std::string copy = (copyFolder() / "ORVupdater.exe").string();
    EXPECT_TRUE(log.contains("Could not run updater! The prefetched updater '" + copy +
                             "' is not started: its signature does not verify (error 0x800b0101)."))
        << log.dump();
    EXPECT_FALSE(fs::exists(installed->machine.logs() / "ORVupdater-BackgroundNormal.log"));
}

TEST_F(UpdateSchedulerAcceptance, NoNetworkAdapterHaltsTheCheckBeforeAnyRun)
{
    adapter = false;
    startScheduler();
    firstCheck(std::chrono::milliseconds(300));
    EXPECT_EQ(emitted, std::vector<std::string>{"aboutToCheck"});
    EXPECT_EQ(log.count("No Internet access detected; halting update launch."), 1u);
    EXPECT_EQ(log.count("Launching process: "), 0u);
    EXPECT_FALSE(fs::exists(installed->machine.logs()));
    EXPECT_TRUE(server.server().requests().empty());
}

} // namespace

#endif
