// launcher/games/GameLaunching.h: starting a game, the launch record and version detection.

#include "launcher/games/GameLaunching.h"

#include "oslayer/WinError.h"
#include "oslayer/processes/Mutexes.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "platform/ProcessQueries.h"
#include "testing/FileContents.h"
#include "testing/HeldFile.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/launcher/GamesTestSupport.h"
#include "testing/Polling.h"
#include "testing/Recording.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryDirectory.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using holvex::file_system::Path;
using holvex::fundamentals::Optional;
using orv::game_handling::detectGameVersion;
using orv::game_handling::launchGame;
using orv::game_handling::launchTurnMutexName;
using orv::game_handling::launchTurnWait;

// Covers the whole way of a successful start: a copy of the recorder plays the game, writes down
// how it was started, and the test compares that with what launchGame was given and what it
// answered.
TEST(LaunchGame, StartsTheExecutableFromTheGameFolderWithTheArgumentsAsGivenAndReportsItsProcessId)
{
    testing_support::TemporaryDirectory temporary;
    // A game folder with a blank in its name, the game one folder below it.
    const std::filesystem::path gameFolder = std::filesystem::path(temporary.path()) / "Nexvale Prime";
    std::filesystem::create_directories(gameFolder / "bin");
    // The copy sits in bin while the working directory must be the folder above it, so taking the
    // executable's own folder as the working directory would show up in the check below.
    std::filesystem::copy_file(testing_support::recorderPath(), gameFolder / "bin" / "game.exe");
    const std::filesystem::path record = std::filesystem::path(temporary.path()) / "record";
    // Set before the launch, as the started process inherits its environment at that moment. The
    // recorder learns from this variable where to write, so without it no recording would appear.
    const testing_support::ScopedVariable output("ORV_RECORDER_OUTPUT", record.c_str());
    testing_support::LogCapture capture;

    const auto processId = launchGame(Path(gameFolder.string()), Path("bin/game.exe"), {"-a", "two words"});

    ASSERT_TRUE(processId.hasValue());
    // launchGame answers with an id without waiting for the game to do anything, so the recording
    // may not be there yet and has to be waited for.
    const auto recording = testing_support::waitForRecording(record);
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->arguments,
              (std::vector<std::string>{(gameFolder / "bin" / "game.exe").string(), "-a", "two words"}));
    // The folder is compared in its resolved form because a running process sees its working
    // directory with symbolic links resolved, and the temporary directory may lie behind one. The
    // first argument above is the path as it was put together, unresolved.
    EXPECT_EQ(recording->workingDirectory, std::filesystem::canonical(gameFolder).string());
    // The recorder wrote its own id, so equality shows that launchGame reports the game itself and
    // no process in between.
    EXPECT_EQ(static_cast<qint64>(recording->pid), processId.value());
    EXPECT_EQ(recording->environment.at("ORV_RECORDER_OUTPUT"), record.string()) << "the launcher's environment";
    EXPECT_EQ(games_test_support::linesWith(capture, {"launch"}),
              (std::vector<std::string>{"I: Requested to launch the game.",
                                        "I: The game was launched under PID " + std::to_string(processId.value())
                                            + "."}));
}

// Both failures must look alike to the caller: an empty answer and one error line, never an
// exception. The first case lacks the program in a good folder, the second the folder that would
// become the working directory.
TEST(LaunchGame, AStartThatFailsGivesNoProcessIdAndTheErrorLine)
{
    testing_support::TemporaryDirectory temporary;
    const std::string gameFolder = temporary.path();
    std::filesystem::copy_file(testing_support::recorderPath(), gameFolder + "/game.exe");

    struct Case {
        const char* name;
        std::string folder;
        std::string executable;
    };
    for (const Case& start : {Case{"missing executable", gameFolder, "missing.exe"},
                              Case{"missing game folder", gameFolder + "/gone", "game.exe"}}) {
        // A fresh capture for each case keeps the first case's lines out of the second's exact
        // comparison.
        testing_support::LogCapture capture;
        // Declared outside the macro so that the result of the call checked for exceptions can
        // still be looked at afterwards.
        holvex::fundamentals::Optional<qint64> processId;
        EXPECT_NO_THROW(processId = launchGame(Path(start.folder), Path(start.executable), {}));
        EXPECT_FALSE(processId.hasValue()) << start.name;
        EXPECT_EQ(games_test_support::linesWith(capture, {"launch"}),
                  (std::vector<std::string>{"I: Requested to launch the game.", "E: Failed to launch game!"}))
            << start.name;
    }
}

/// An exclusive lock on a file, held until destroyed.
class HeldLock {
public:
    // The file is created when it is not there yet. O_CLOEXEC matters because a game started while
    // the lock is held would otherwise inherit the descriptor, and the lock would live on in that
    // game after this object is gone.
    explicit HeldLock(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        // Without LOCK_NB this waits until the lock is free. A flock belongs to the opened file
        // and not to the process, so it also holds off a launch in this same process that opens
        // the file by itself.
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
    }
    ~HeldLock()
    {
        // Closing the only descriptor gives the lock up, so no separate unlock is needed. After a
        // failed open there is nothing to close.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor a second time and end the lock while the other object
    // still counts on it.
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

/// A game folder whose game runs on until it is killed, as a game does, and the launch record
/// started afresh. Every process a test starts is killed at its end.
class Launches : public ::testing::Test {
protected:
    // The members below are already initialised when this body runs, so the paths can be used
    // here. The game's folder has to exist before the copy.
    Launches()
    {
        std::filesystem::create_directories(game.parent_path());
        std::filesystem::copy_file(testing_support::recorderPath(), game);
        // The record's path comes from the launcher's code and not from this fixture's folder, so
        // entries of an earlier test could still be there. remove_all rather than remove, as one
        // test leaves a folder with content in the record's place.
        std::filesystem::remove_all(record);
    }

    // The body runs before the members are destroyed, so the processes are signalled while the
    // temporary folder they were started from still exists.
    ~Launches() override
    {
        for (const qint64 process : processes) {
            ::kill(static_cast<pid_t>(process), SIGKILL);
        }
        // Holders are owned through handles: each is ended, waited for up to 30 seconds and only
        // then closed. The wait makes it likely that the next test does not meet a turn that is
        // still taken.
        for (const oslayer::Handle holder : holders) {
            oslayer::terminateProcess(holder, 1);
            oslayer::waitForSingleObject(holder, 30000);
            oslayer::closeHandle(holder);
        }
    }

    /// Starts the program as no launcher does (nothing recorded); its id, once it runs.
    qint64 startOutside(const std::filesystem::path& program, const std::string& name)
    {
        // The recorder's output is chosen anew for every start, so each process gets a file of its
        // own and a test can tell by the file's name which start really ran.
        const testing_support::ScopedVariable output("ORV_RECORDER_OUTPUT", (folder / name).c_str());
        qint64 processId = 0;
        EXPECT_TRUE(QProcess::startDetached(QString::fromStdString(program.string()), {}, {}, &processId));
        processes.push_back(processId);
        // Waiting for the recording makes sure the program itself is running before a test reads
        // its identity for a record line or kills it.
        EXPECT_TRUE(testing_support::waitForRecording(folder / name)) << name << " never ran";
        return processId;
    }

    /// launchGame of the game with "-modded", its recording named `name`.
    Optional<qint64> launch(const std::string& name, std::chrono::milliseconds turnWait = launchTurnWait)
    {
        // The recording's name also serves as evidence of the opposite: when the launch is held
        // back, no file of this name appears.
        const testing_support::ScopedVariable output("ORV_RECORDER_OUTPUT", (folder / name).c_str());
        const auto processId = launchGame(Path(game.parent_path().string()), Path("game.exe"), {"-modded"}, turnWait);
        // A launch that is held back answers with the game already running, so an id can be listed
        // twice; the list only says what to kill, not how many starts there were.
        if (processId) {
            processes.push_back(*processId);
        }
        return processId;
    }

    // Returns only once the process has ended. A launch made right after the signal could
    // otherwise still find the game running and be held back by it.
    void end(qint64 processId)
    {
        ::kill(static_cast<pid_t>(processId), SIGKILL);
        EXPECT_TRUE(testing_support::waitForEndOf(static_cast<unsigned long>(processId))) << processId << " never ended";
    }

    /// A process that holds the launch turn until it is killed.
    void holdTheTurn()
    {
        // The number of holders so far makes the report's name unique, so a second holder in the
        // same test is not taken for ready because of the first one's report.
        const auto report = folder / ("holder-" + std::to_string(holders.size()));
        const oslayer::Handle holder = oslayer::startProcess(
            ORV_INSTANCE_HOLDER, {(folder / "holder-locks").string(), launchTurnMutexName, "holder", report.string(), "lock"},
            "");
        ASSERT_NE(holder, oslayer::NULL_HANDLE);
        // Listed before the checks below, as a failing ASSERT leaves this function at once and the
        // destructor must still end the process.
        holders.push_back(holder);
        ASSERT_TRUE(testing_support::waitUntil([&report] { return std::filesystem::exists(report); }))
            << "the holder never took the turn";
        // The report can also tell of a failure, so its existence is not enough. rfind with
        // position 0 tests for a prefix: 0 means that the text begins with "locked ".
        ASSERT_EQ(testing_support::readFile(report).rfind("locked ", 0), 0u) << testing_support::readFile(report);
    }

    std::string recordText() const { return testing_support::readFile(record); }
    void writeRecord(const std::string& text) const { testing_support::writeFile(record, text); }
    /// The record's line for a game, as a launcher writes it.
    std::string entry(qint64 processId, const std::filesystem::path& program,
                      const std::function<void(holvex::process_launching::ProcessIdentity&)>& change = {}) const
    {
        // The identity is read from the process, so the process should be running when this is
        // called. `change` can alter that identity before the line is made, as the case of a
        // reused id does with the creation time.
        return games_test_support::launchRecordLine(processId, program, change);
    }
    std::string entry(qint64 processId) const { return entry(processId, game); }
    /// An older launcher's line for a game: the program alone.
    std::string olderEntry(qint64 processId) const
    {
        // Has the form "4242 /some/folder/game/game.exe" and a line end. The path is resolved, and
        // nothing tells a later process with the same id and program apart.
        return std::to_string(processId) + " " + std::filesystem::canonical(game).string() + "\n";
    }

    // Members are initialised in the order they are declared: folder needs temporary, and game
    // needs folder. Moving one of them up would read a member that does not exist yet.
    testing_support::TemporaryDirectory temporary;
    const std::filesystem::path folder{temporary.path()};
    const std::filesystem::path game = folder / "game" / "game.exe";
    const std::filesystem::path record = orv::game_handling::launchRecordPath();
    // Ten minutes in milliseconds, far longer than the waits in these tests. It is set for the
    // fixture's whole life, so games started by startOutside and by launch both inherit it.
    const testing_support::ScopedVariable delay{"ORV_RECORDER_DELAY_MS", "600000"};
    // Plain ids, not owned handles. A test that runs several cases may kill and clear them in
    // between; the destructor kills those still listed.
    std::vector<qint64> processes;
    std::vector<oslayer::Handle> holders;
};

TEST_F(Launches, AGameLaunchedHoldsLaterLaunchesBackWhileItRunsAndACopyStartedOutsideNeverDoes)
{
    // The game that started the launcher, say: it lacks this launch's arguments.
    const qint64 before = startOutside(game, "before");
    // Begins after the outside copy was started, so the lines compared at the end come from the
    // three launches alone.
    testing_support::LogCapture capture;

    const auto own = launch("own");
    ASSERT_TRUE(own.hasValue());
    // The copy started outside runs the same program from the same path, yet it has no entry in
    // the record. Being the same program is not enough to hold a launch back.
    EXPECT_NE(*own, before);
    EXPECT_EQ(testing_support::expectRecording(folder / "own").arguments,
              (std::vector<std::string>{game.string(), "-modded"}));
    // One line and no more: the launch recorded its own game and did not add the copy it found
    // running.
    EXPECT_EQ(recordText(), entry(*own));

    // A second request while it runs, from this launcher or another: that game is the answer.
    EXPECT_EQ(launch("again"), own);
    EXPECT_FALSE(std::filesystem::exists(folder / "again"));

    // Once it ended, the game starts again and its entry replaces the void one.
    end(*own);
    const auto next = launch("next");
    ASSERT_TRUE(next.hasValue());
    EXPECT_TRUE(testing_support::waitForRecording(folder / "next"));
    // The ended game's line must be gone as well, not just joined by the new one, or the record
    // would grow with every launch.
    EXPECT_EQ(recordText(), entry(*next));
    // Of the three launches just the second found a recorded game running, so exactly one such
    // line is expected, naming the first game.
    EXPECT_EQ(games_test_support::linesWith(capture, {"already running"}),
              (std::vector<std::string>{"I: The game is already running under PID " + std::to_string(*own)
                                        + ", it is not started again."}));
}

// What an entry that another launcher run left holds back: only the very process it recorded, while
// it runs from the recorded path as this launcher's user. Entries that count for nothing are dropped
// by the launch; an older launcher's entry that counts gets its process's identity.
TEST_F(Launches, AnEntryHoldsTheLaunchBackOnlyWhileTheProcessItRecordedRuns)
{
    const std::filesystem::path otherGame = folder / "other" / "game.exe";
    std::filesystem::create_directories(otherGame.parent_path());
    std::filesystem::copy_file(testing_support::recorderPath(), otherGame);
    const std::string otherAccount = "S-1-5-21-1520546742-2836411387-3170957216-4242";
    // The cases change this seed for the whole test process, so the value found here is put back
    // after each launch.
    const auto elevation = oslayer::seededCurrentProcessElevated();

    struct Case {
        const char* name;
        std::function<std::string()> recordWith; ///< starts what the case needs, answers the record
        bool heldBack;
        bool keepsTheRecord; ///< otherwise it then holds the new game's entry alone
    };
    // Shared between the cases and the loop: startRecorded sets it while a case prepares its
    // record, and the loop then compares the launch's answer with it.
    qint64 recorded = 0;
    const auto startRecorded = [&](const std::filesystem::path& program, const char* name) {
        recorded = startOutside(program, name);
        return recorded;
    };
    // This launcher may open other accounts' processes, as an elevated one may.
    const auto asAnotherAccount = [&](qint64 processId) {
        // Elevation is seeded along with the user so that being unable to open the process is not
        // what decides these cases; the differing account has to.
        oslayer::seedCurrentProcessElevated(true);
        oslayer::seedProcessUser(static_cast<oslayer::ProcessId>(processId), otherAccount);
    };
    const std::vector<Case> cases{
        {"another launcher's game, running", [&] { return entry(startRecorded(game, "recorded")); }, true, true},
        {"an older launcher's game, running", [&] { return olderEntry(startRecorded(game, "older")); }, true, false},
        {"a game that ended",
         [&] {
             // The line is made while the game still runs, since its identity comes from the live
             // process, and the game is ended afterwards.
             const std::string text = entry(startRecorded(game, "ended"));
             end(recorded);
             return text;
         },
         false, false},
        {"an id that now runs another program",
         [&] { return entry(startRecorded(testing_support::recorderPath(), "another program"), game); }, false, false},
        {"an id that a copy started outside reused",
         [&] {
             // The line names the right id, path and user but an earlier creation time, as if a
             // former process with this id had been recorded. That difference alone must keep the
             // entry from counting.
             return entry(startRecorded(game, "reused"), game,
                          [](holvex::process_launching::ProcessIdentity& earlier) { earlier.creationTime -= 100000; });
         },
         false, false},
        {"an older launcher's id that a copy started after the record reused",
         [&] {
             // The line is the same as in the case of the older launcher's running game, which
             // does hold back. With no creation time in it, the age of the record file is all that
             // differs: a process started after the record was written cannot be the one it names.
             const std::string text = olderEntry(startRecorded(game, "reused later"));
             // Written here and not by the loop, because writing it again would renew the file's
             // time that the next step sets back by an hour.
             writeRecord(text);
             std::filesystem::last_write_time(record, std::filesystem::last_write_time(record) - std::chrono::hours(1));
             return text;
         },
         false, false},
        {"another account's copy",
         [&] {
             // The line is made before the process is given to the other account; the next case
             // does it the other way round. Neither order may let that account's copy hold this
             // user back.
             const std::string text = entry(startRecorded(game, "another account's"));
             asAnotherAccount(recorded);
             return text;
         },
         false, false},
        {"another account's entry for its copy",
         [&] {
             asAnotherAccount(startRecorded(game, "another account's entry"));
             return entry(recorded);
         },
         false, false},
        {"another game, running", [&] { return entry(startRecorded(otherGame, "other game"), otherGame); }, false, true},
    };
    for (const Case& current : cases) {
        SCOPED_TRACE(current.name);
        // The loop writes the record only when the case did not, which it sees by whether the file
        // exists, so the previous case's file has to go first.
        std::filesystem::remove(record);
        const std::string text = current.recordWith();
        if (!std::filesystem::exists(record)) {
            writeRecord(text);
        }

        const auto launched = launch(std::string("launched by ") + current.name);
        // Both seeds are undone before the first ASSERT, which may leave the test, and before the
        // entry calls below, which look at the processes again.
        oslayer::seedProcessUser(static_cast<oslayer::ProcessId>(recorded), std::nullopt);
        oslayer::seedCurrentProcessElevated(elevation);
        ASSERT_TRUE(launched.hasValue());
        if (current.heldBack) {
            EXPECT_EQ(*launched, recorded);
            // Holds for the older launcher's line too, which had only id and path: the launch that
            // it held back has replaced it with the full entry.
            EXPECT_EQ(recordText(), entry(recorded));
        } else {
            EXPECT_NE(*launched, recorded);
            EXPECT_TRUE(testing_support::waitForRecording(folder / (std::string("launched by ") + current.name)));
            // With recorded 500 and launched 510 the kept line comes first; had the ids wrapped
            // round and given 40, the new line would. The test must allow for both, as it cannot
            // choose ids.
            const std::string added = entry(*launched);
            // Entries are kept in the order of their ids.
            EXPECT_EQ(recordText(),
                      !current.keepsTheRecord ? added : recorded < *launched ? text + added : added + text);
        }
        for (const qint64 process : processes) {
            ::kill(static_cast<pid_t>(process), SIGKILL);
        }
        // Cleared because the system may give these ids to other processes later, and the next
        // case or the destructor would signal them again.
        processes.clear();
    }
}

TEST_F(Launches, ARecordThatCannotBeReadOrIsDamagedCountsAsEmptyAndIsWrittenAnew)
{
    const std::string damaged = "' is damaged; it counts as empty.";
    const std::string unreadable = "' cannot be read; it counts as empty.";
    std::string large;
    // Each line has 13 bytes, so the loop stops after 5042 lines with 65546 bytes, just over
    // 65536. The lines are well formed, which leaves the size as the only reason to refuse the
    // file.
    while (large.size() <= 64 * 1024) {
        large += "1 /sbin/init\n";
    }
    // `written` is false where the launch cannot put a record in place; the game has to start all
    // the same.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string warning;
        bool written;
    };
    // The line cut short lacks nothing but its line end, and 4294967296 is the first number that
    // does not fit 32 bits. The binary text is given its length because it starts with a zero
    // byte. Opening a pipe for reading normally blocks until someone writes, so that case would
    // hang if the launch simply opened it.
    const std::vector<Case> cases{
        {"no entry", [&] { writeRecord("not a record\n"); }, damaged, true},
        {"no path", [&] { writeRecord("4242\n"); }, damaged, true},
        {"cut short", [&] { writeRecord("4242 /games/game.exe"); }, damaged, true},
        {"id 0", [&] { writeRecord("0 /games/game.exe\n"); }, damaged, true},
        {"id beyond 32 bits", [&] { writeRecord("4294967296 /games/game.exe\n"); }, damaged, true},
        {"signed id", [&] { writeRecord("-5 /games/game.exe\n"); }, damaged, true},
        {"binary", [&] { writeRecord(std::string("\0\xff\n", 3)); }, damaged, true},
        {"larger than a record grows", [&] { writeRecord(large); }, unreadable, true},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, unreadable, true},
        {"a folder", [&] { std::filesystem::create_directories(record / "inside"); }, unreadable, false},
    };
    for (const Case& current : cases) {
        SCOPED_TRACE(current.name);
        // remove_all copes with whatever the previous case left. The parent folder is then made
        // sure of, as the cases write straight to the path.
        std::filesystem::remove_all(record);
        std::filesystem::create_directories(record.parent_path());
        current.prepare();
        testing_support::LogCapture capture;

        // Games of the earlier cases still run, but their entries went with the record, so nothing
        // holds this launch back.
        const auto launched = launch(current.name);

        ASSERT_TRUE(launched.hasValue());
        EXPECT_TRUE(testing_support::waitForRecording(folder / current.name));
        EXPECT_TRUE(capture.contains("The record of launched games '" + record.string() + current.warning))
            << capture.dump();
        if (current.written) {
            EXPECT_EQ(recordText(), entry(*launched));
        } else {
            // The folder with its content was not cleared away to make room for a record.
            EXPECT_TRUE(std::filesystem::is_directory(record / "inside"));
        }
    }
}

TEST_F(Launches, ALaunchWaitsForTheTurnOfAnotherAndAKilledHolderPassesItOn)
{
    holdTheTurn();
    testing_support::LogCapture capture;
    Optional<qint64> launched;
    // The launch blocks until it gets the turn, so it needs a thread of its own while the test
    // kills the holder. It also adds to the fixture's process list, which the test therefore
    // leaves alone until the join.
    std::thread launcher([&] { launched = launch("waited"); });
    // The log line proves that the launch has reached its wait. Checking for the recording earlier
    // would show nothing, as the launch might not have begun.
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return capture.contains("Another launch of a game is under way; waiting for it to end."); }));
    EXPECT_FALSE(std::filesystem::exists(folder / "waited")) << "started while another held the turn";

    ::kill(static_cast<pid_t>(oslayer::getProcessId(holders.front())), SIGKILL);
    // The holder was killed and had no chance to hand the turn over itself. After the join the
    // result can be read without a race.
    launcher.join();

    ASSERT_TRUE(launched.hasValue());
    EXPECT_TRUE(testing_support::waitForRecording(folder / "waited"));
    EXPECT_EQ(recordText(), entry(*launched));
}

// A turn that cannot be had, or a record file that cannot be read, never keeps the game from
// starting: here even a recorded game that runs does not hold it back, as the record is not looked
// at, and the record is left as it is.
TEST_F(Launches, ATurnOrARecordThatCannotBeHadStartsTheGameUncheckedAndLeavesTheRecord)
{
    struct Case {
        const char* name;
        // A shared_ptr<void> can keep objects of unrelated types and still destroys each properly,
        // so a case may answer a held file, a lock, a machine root or nothing.
        std::function<std::shared_ptr<void>()> prepare; ///< what it answers is kept until the launch was checked
        std::vector<std::string> lines; ///< between the request and the start
    };
    const std::vector<Case> cases{
        // Held beyond the read's wait of a second, but not the write's: a record written anew would
        // replace it once the hold ends, holding the new game alone. First: the next case's holder
        // keeps the turn to the test's end.
        {"a record held by another program",
         [&]() -> std::shared_ptr<void> {
             auto held = std::make_shared<testing_support::HeldFile>(record.string(), std::chrono::milliseconds(3000));
             EXPECT_TRUE(held->held());
             return held;
         },
         {"W: The record of launched games '" + record.string() + "' cannot be read (error "
          + std::to_string(oslayer::ERROR_SHARING_VIOLATION)
          + "); it is left as it is, and the game is started without checking what other launchers started."}},
        {"a holder that hangs",
         [&] {
             holdTheTurn();
             return nullptr;
         },
         {"I: Another launch of a game is under way; waiting for it to end.",
          "W: Another launch of a game did not end within 200 ms; the game is started without checking what "
          "other launchers started."}},
        {"a launcher stopped while it takes a mutex",
         []() -> std::shared_ptr<void> {
             // The lock on the mutex folder's guard that a process stopped in the middle of an
             // operation keeps.
             const auto folder = oslayer::mutexFolder();
             EXPECT_TRUE(folder.has_value());
             // The guard is taken by the test process itself, and the launch reports a timeout for
             // it instead of waiting for the turn.
             auto guard = std::make_shared<HeldLock>(*folder / ".guard");
             EXPECT_TRUE(guard->held());
             return guard;
         },
         {"W: Launches cannot take turns (error " + std::to_string(oslayer::ERROR_TIMEOUT)
          + "); the game is started without checking what other launchers started."}},
        {"no place for mutexes",
         [] {
             auto machine = std::make_unique<testing_support::TemporaryMachineRoot>();
             const auto runtime = machine->path() / "runtime" / std::to_string(::getuid());
             std::filesystem::create_directories(runtime);
             std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
             // With a plain file at this path the folder of mutexes cannot be created. The machine
             // root is returned so that it stays in force during the launch.
             testing_support::writeFile(runtime / "mutexes", "a file where the folder of mutexes belongs");
             return machine;
         },
         {"W: Launches cannot take turns (error 5); the game is started without checking what other launchers "
          "started."}},
    };
    for (const Case& current : cases) {
        SCOPED_TRACE(current.name);
        const qint64 running = startOutside(game, std::string("running before ") + current.name);
        const std::string text = entry(running);
        writeRecord(text);
        // Prepared after the record was written, since one case holds that very file. The result
        // lives to the end of the loop's round, beyond all the checks.
        const std::shared_ptr<void> kept = current.prepare();
        testing_support::LogCapture capture;

        // The short wait keeps the hanging holder's case quick, and its warning names these 200
        // ms.
        const auto launched = launch(current.name, std::chrono::milliseconds(200));

        ASSERT_TRUE(launched.hasValue());
        EXPECT_NE(*launched, running);
        EXPECT_TRUE(testing_support::waitForRecording(folder / current.name));
        std::vector<std::string> lines{"I: Requested to launch the game."};
        lines.insert(lines.end(), current.lines.begin(), current.lines.end());
        lines.push_back("I: The game was launched under PID " + std::to_string(*launched) + ".");
        // The whole list is compared, so a missing warning, an extra one or one out of order fails
        // the case.
        EXPECT_EQ(games_test_support::linesWith(capture, {"launch"}), lines);
        // The new game runs but has no entry: the running game's line must survive unchanged, as
        // other launchers still go by it.
        EXPECT_EQ(recordText(), text);
    }
}

const std::string fixtures = ORV_PE_FIXTURE_DIR;

TEST(DetectGameVersion, ReadsTheProductVersionTextOfTheFirstGameUnchanged)
{
    testing_support::LogCapture capture;

    // The resource's fixed numbers are 2,1,0,0: the text is what counts, not widened or parsed.
    EXPECT_EQ(detectGameVersion(orv::environment::nexvalePrimeGameId, Path(fixtures + "/game.exe")),
              std::string("2.1 Beta (build 77)"));
    EXPECT_EQ(detectGameVersion(orv::environment::nexvalePrimeGameId, Path(fixtures + "/versioned.exe")),
              std::string("1.2.3.4"));
    // The log must carry the same text as the answer, one line for each detection.
    EXPECT_EQ(games_test_support::linesWith(capture, {"version"}),
              (std::vector<std::string>{"D: Detected nexvalePrime version 2.1 Beta (build 77).",
                                        "D: Detected nexvalePrime version 1.2.3.4."}));
}

TEST(DetectGameVersion, OtherGamesAreNotSupportedEvenWithAVersionedFile)
{
    for (const auto& game : {orv::environment::tarnelGameId, orv::environment::tarnelEmberholdGameId,
                             orv::environment::morlithGameId}) {
        testing_support::LogCapture capture;
        EXPECT_FALSE(detectGameVersion(game, Path(fixtures + "/game.exe")).hasValue());
        // Searching for "ersion" finds both "Version" and "version", so a "Detected ... version"
        // line would be caught here as well.
        EXPECT_EQ(games_test_support::linesWith(capture, {"ersion"}),
                  (std::vector<std::string>{"D: Version detection is not supported for '" + game.toStdString()
                                            + "', returning null."}));
    }
}

TEST(DetectGameVersion, AnUnreadableVersionGivesTheErrorLineAndNothing)
{
    struct Case {
        std::string file;
        std::string reason;
    };
    const std::string missing = fixtures + "/missing.exe";
    // Two files that exist fail with different error numbers and the third cannot be opened at
    // all. The reason must reach the log, so that these can be told apart though the answer is
    // empty each time.
    for (const Case& broken : {Case{fixtures + "/plain.exe", "Failed to get file version information size, error 1812."},
                               Case{fixtures + "/unversioned.exe", "Failed to get file version information size, error 1813."},
                               Case{missing, "Failed performing an operation upon the file '" + missing + "'."}}) {
        testing_support::LogCapture capture;
        holvex::fundamentals::Optional<std::string> version;
        EXPECT_NO_THROW(version = detectGameVersion(orv::environment::nexvalePrimeGameId, Path(broken.file)));
        EXPECT_FALSE(version.hasValue()) << broken.file;
        const auto errors = testing_support::linesAt(capture, Poco::Message::PRIO_ERROR);
        // Stops the test here, as back() on an empty list is undefined.
        ASSERT_FALSE(errors.empty()) << broken.file;
        // Only the last error has to be the version's own line, so lower layers may log errors
        // before it.
        EXPECT_EQ(errors.back().rfind("Failed to read nexvalePrime version: ", 0), 0u) << errors.back();
        EXPECT_NE(errors.back().find(broken.reason), std::string::npos) << errors.back();
    }
}

} // namespace
