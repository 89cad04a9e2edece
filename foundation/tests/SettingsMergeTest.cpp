// The merge of a shared settings file against what other programs do to it meanwhile: the lines a
// change does not touch (in a long file too), reads that catch another writer half way, a file
// changed after it was read, write-backs that take their time, and writers racing the launcher's
// settings.

#include "foundation/settings/SettingsFiles.h"
#include "foundation/settings/SettingsFilesText.h"

#include "foundation/files/DurableFile.h"
#include "foundation/windows/InteractiveUser.h"
#include "foundation/tests/FileTestSupport.h"
#include "oslayer/files/FileHandles.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"
#include "testing/SettingsFileWriters.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using holvex::file_system::CopiedSettings;
using holvex::file_system::DamagedSettingsFile;
using holvex::file_system::editSettingsFile;
using holvex::file_system::SettingsFileState;
using file_test_support::content;
using file_test_support::write;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class SettingsMergeTest : public file_test_support::ScratchFolderTest {
protected:
    std::string file() const { return path("launcher.ini"); }
    QString ini() const { return QString::fromStdString(file()); }

    /// The launcher's settings run their timers and write-backs only with an event loop.
    void runEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
    {
        testing_support::pollUntil(condition, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); },
                                   timeout);
    }
    void runEventsFor(std::chrono::milliseconds time)
    {
        const auto end = std::chrono::steady_clock::now() + time;
        runEventsUntil([end] { return std::chrono::steady_clock::now() >= end; }, time + 1s);
    }

    int argc = 1;
    char name[17] = "foundation_tests";
    char* argv[2] = {name, nullptr};
};

/// The file opened as another program holds it while it works on it: it shares reading and writing,
/// not deletion, so that nothing can replace the file until it lets go.
holvex::operating_system::UniqueHandle holdWithoutSharingDeletion(const std::string& path)
{
    return holvex::operating_system::UniqueHandle(
        oslayer::createFile(path, oslayer::GENERIC_READ | oslayer::GENERIC_WRITE,
                            oslayer::FILE_SHARE_READ | oslayer::FILE_SHARE_WRITE, oslayer::OPEN_EXISTING, 0));
}

/// Writes the bytes in place through the held handle.
void writeThrough(const holvex::operating_system::UniqueHandle& held, const std::string& bytes)
{
    std::uint32_t written = 0;
    ASSERT_TRUE(oslayer::setFilePointerEx(held.get(), 0, nullptr, oslayer::FILE_BEGIN));
    ASSERT_TRUE(oslayer::writeFile(held.get(), bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written));
    ASSERT_TRUE(oslayer::setEndOfFile(held.get()));
}

/// Another program's in-place write that has cut the file and written `first` of it; the rest comes
/// `after` later on a thread of its own (joined by the returned future).
std::future<void> writeInPlaceSlowly(const std::string& path, const std::string& whole, const std::string& first,
                                     std::chrono::milliseconds after)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    EXPECT_GE(descriptor, 0);
    EXPECT_EQ(::write(descriptor, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    return std::async(std::launch::async, [=] {
        std::this_thread::sleep_for(after);
        const std::string rest = whole.substr(first.size());
        EXPECT_EQ(::write(descriptor, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        ::close(descriptor);
    });
}

TEST_F(SettingsMergeTest, EveryLineAChangeDoesNotTouchKeepsItsBytes)
{
    struct Case {
        const char* name;
        std::string before;
        std::function<void(QSettings&)> change;
        std::string after;
    };
    const auto language = [](QSettings& settings) { settings.setValue("language", "de-DE"); };
    const std::vector<Case> cases{
        {"a doubled backslash in a key", "[EditionsLastPlayed]\n0\\\\morlith=deluxe\n", language,
         "[General]\nlanguage=de-DE\n\n[EditionsLastPlayed]\n0\\\\morlith=deluxe\n"},
        {"a Windows path with single backslashes", "[General]\npath=C:\\Games\\Orv\nlanguage=en-US\n", language,
         "[General]\npath=C:\\Games\\Orv\nlanguage=de-DE\n"},
        {"@-values of every kind",
         "[MainWindow]\ngeometry=@ByteArray(\\x1\\xd9\\xd0\\xcb\\0\\x3)\nsize=@Size(800 600)\n"
         "broken=@Variant(garbage)\nnothing=@Invalid()\nat=@@home\n",
         [](QSettings& settings) { settings.setValue("MainWindow/maximized", true); },
         "[MainWindow]\ngeometry=@ByteArray(\\x1\\xd9\\xd0\\xcb\\0\\x3)\nsize=@Size(800 600)\n"
         "broken=@Variant(garbage)\nnothing=@Invalid()\nat=@@home\nmaximized=true\n"},
        {"comments, spacing and a line that does not parse",
         "; written by hand\n[General]\n  language = en-US ; the user's\n; a note\nno setting here\n\n[Other]\nkey=1\n",
         language,
         "; written by hand\n[General]\n  language = de-DE ; the user's\n; a note\nno setting here\n\n[Other]\nkey=1\n"},
        {"Windows line ends, none at the end", "[General]\r\nlanguage=en-US\r\n\r\n[Other]\r\nkey=1",
         [](QSettings& settings) {
             settings.setValue("lastKnownUserId", 42);
             settings.setValue("Other/added", 2);
         },
         "[General]\r\nlanguage=en-US\r\nlastKnownUserId=42\r\n\r\n[Other]\r\nkey=1\r\nadded=2\r\n"},
        {"a key removed, a group added", "[General]\nobsolete=1\nlanguage=en-US\n",
         [](QSettings& settings) {
             settings.remove("obsolete");
             settings.setValue("UserGameModsEnabled/7/game", true);
         },
         "[General]\nlanguage=en-US\n\n[UserGameModsEnabled]\n7\\game=true\n"},
        {"a quoted value over two lines and a list", "[Notes]\ntext=\"line one\nline two\"\nlist=a, b,c\n", language,
         "[General]\nlanguage=de-DE\n\n[Notes]\ntext=\"line one\nline two\"\nlist=a, b,c\n"},
        {"a byte order mark", "\xEF\xBB\xBF[Other]\nkey=1\n", language,
         "\xEF\xBB\xBF[General]\nlanguage=de-DE\n\n[Other]\nkey=1\n"},
        {"a key written twice", "[General]\nlanguage=en-US\nlanguage=fr-FR\nkept=1\n", language,
         "[General]\nlanguage=de-DE\nkept=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The launcher's way: its settings, written back.
        write(file(), c.before);
        {
            CopiedSettings settings(ini());
            c.change(settings);
            EXPECT_TRUE(settings.commit());
        }
        EXPECT_EQ(content(file()), c.after);
        // The other programs' way: one change of the file.
        write(file(), c.before);
        EXPECT_TRUE(editSettingsFile(
            file(),
            [&c](QSettings& settings, SettingsFileState) {
                c.change(settings);
                return true;
            },
            DamagedSettingsFile::Rewrite));
        EXPECT_EQ(content(file()), c.after);
    }
}

TEST_F(SettingsMergeTest, AKeyTheSettingsCannotReachByItsNameIsNeverWrittenNorRemoved)
{
    write(file(), "[General]\nlanguage=en-US\n");
    CopiedSettings settings(ini());
    // Another program adds a key with a doubled backslash, which the settings class names "0//morlith"
    // and cannot find by that name.
    const std::string theirs = "[General]\nlanguage=en-US\n\n[EditionsLastPlayed]\n0\\\\morlith=deluxe\n";
    write(file(), theirs);
    settings.setValue("language", "de-DE");
    ASSERT_TRUE(settings.commit());
    settings.setValue("lastKnownUserId", 42);
    ASSERT_TRUE(settings.commit());
    EXPECT_EQ(content(file()),
              "[General]\nlanguage=de-DE\nlastKnownUserId=42\n\n[EditionsLastPlayed]\n0\\\\morlith=deluxe\n");
}

TEST_F(SettingsMergeTest, AReadThatCatchesAnotherWriterHalfWayIsReadAgainBeforeTheChangeIsMade)
{
    const std::string whole = "[General]\ninstanceId=22222222-2222-4222-8222-222222222222\nlanguage=en-US\n\n"
                              "[UserAdded]\npath=C:\\Games\\Orv\n";
    const std::string changed = "[General]\ninstanceId=22222222-2222-4222-8222-222222222222\nlanguage=de-DE\n\n"
                                "[UserAdded]\npath=C:\\Games\\Orv\n";
    struct Case {
        const char* name;
        std::string first;
        /// Whether a change made without a last read of the file can tell it from a whole file.
        bool doubtfulAlone;
    };
    const Case cases[] = {
        {"cut and nothing written yet", "", true},
        {"cut in the middle of a line", whole.substr(0, 20), true},
        {"cut after a whole line", whole.substr(0, whole.find("language")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The launcher read the file whole before.
        write(file(), whole);
        {
            CopiedSettings settings(ini());
            std::future<void> rest = writeInPlaceSlowly(file(), whole, c.first, 40ms);
            settings.setValue("language", "de-DE");
            EXPECT_TRUE(settings.commit());
            rest.get();
            EXPECT_EQ(settings.value("UserAdded/path").toString(), "C:amesrv") << "as the settings class reads it";
        }
        EXPECT_EQ(content(file()), changed);
        if (!c.doubtfulAlone) {
            continue;
        }
        // A program without a last read, as the updater is.
        write(file(), whole);
        std::future<void> rest = writeInPlaceSlowly(file(), whole, c.first, 40ms);
        EXPECT_TRUE(editSettingsFile(
            file(),
            [](QSettings& settings, SettingsFileState state) {
                EXPECT_EQ(state, SettingsFileState::Read);
                settings.setValue("language", "de-DE");
                return true;
            },
            DamagedSettingsFile::Rewrite));
        rest.get();
        EXPECT_EQ(content(file()), changed);
    }
}

TEST_F(SettingsMergeTest, AFileThatStaysEmptyOrCutIsTakenAsItIs)
{
    for (const std::string& left : {std::string(), std::string("[General]\nlanguage=en-US\n")}) {
        SCOPED_TRACE("left: " + left);
        write(file(), "[General]\nlanguage=en-US\nobsolete=1\n\n[UserAdded]\nkey=1\n");
        testing_support::LogCapture log;
        CopiedSettings settings(ini());
        write(file(), left);
        settings.setValue("lastKnownUserId", 42);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(settings.commit());
        EXPECT_GE(std::chrono::steady_clock::now() - started, holvex::file_system::settingsSettleTime);
        EXPECT_EQ(content(file()), left.empty() ? "[General]\nlastKnownUserId=42\n"
                                                : "[General]\nlanguage=en-US\nlastKnownUserId=42\n");
        EXPECT_NE(log.dump().find("The settings file '" + file() + "' stays " + (left.empty() ? "empty" : "shorter than before")
                                  + "; it is taken as it is."),
                  std::string::npos)
            << log.dump();
        // What another program removed is removed here too.
        EXPECT_FALSE(settings.contains("UserAdded/key"));
    }
}

TEST_F(SettingsMergeTest, AFileThatKeepsChangingHalfWrittenFailsTheChangeOnceTheLimitHasPassed)
{
    write(file(), "[General]\nlanguage=en-US\n");
    // Another program that never finishes a write: the file is empty, then cut in a line, again
    // and again.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int turn = 0; !stop; ++turn) {
            std::ofstream(file(), std::ios::trunc) << (turn % 2 == 0 ? "" : "[General]\nlang");
            std::this_thread::sleep_for(5ms);
        }
    });
    testing_support::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(editSettingsFile(
        file(),
        [](QSettings& settings, SettingsFileState) {
            settings.setValue("language", "de-DE");
            return true;
        },
        DamagedSettingsFile::Rewrite));
    EXPECT_GE(std::chrono::steady_clock::now() - started, holvex::file_system::settingsSettleLimit);
    stop = true;
    writer.join();
    EXPECT_NE(log.dump().find("The settings file '" + file() + "' keeps changing; it is not taken as read."),
              std::string::npos)
        << log.dump();
}

TEST_F(SettingsMergeTest, ACommitIsWrittenWhileAnotherProgramReplacesTheFileWithoutEnd)
{
    const auto theirs = [](int count) {
        return "[General]\nlanguage=en-US\n\n[Replacer]\ncount=" + std::to_string(count) + "\n";
    };
    write(file(), theirs(1000));
    CopiedSettings settings(ini());
    // A new file over and over, so that each attempt of the merge finds the file changed.
    std::atomic<bool> stop{false};
    std::thread replacer([&] {
        for (int count = 1001; !stop; ++count) {
            write(root / "theirs.ini", theirs(count));
            fs::rename(root / "theirs.ini", file());
        }
    });
    settings.setValue("lastKnownUserId", 42);
    EXPECT_TRUE(settings.commit()) << "the settings' last write gave way to the other program";
    stop = true;
    replacer.join();
}

TEST_F(SettingsMergeTest, AFileChangedAfterItWasReadIsNotWrittenOverButTheChangeIsMadeAgainOnIt)
{
    write(file(), "[General]\nlanguage=en-US\n");
    // Another program holds the file: the replace waits for it, after the change was made and
    // written beside.
    auto held = holdWithoutSharingDeletion(file());
    ASSERT_TRUE(held.isValid());
    std::future<bool> changing = std::async(std::launch::async, [this] {
        return editSettingsFile(
            file(),
            [](QSettings& settings, SettingsFileState) {
                settings.setValue("language", "de-DE");
                return true;
            },
            DamagedSettingsFile::Refuse);
    });
    ASSERT_TRUE(testing_support::waitUntil([this] { return fs::exists(holvex::file_system::durableTemporaryOf(file())); },
                                           5s))
        << "the change never came to its replace";
    // Meanwhile the holder writes the file, then lets go.
    writeThrough(held, "[General]\nlanguage=en-US\n\n[UserAdded]\nkey=1\n");
    held.reset();
    EXPECT_TRUE(changing.get());
    EXPECT_EQ(content(file()), "[General]\nlanguage=de-DE\n\n[UserAdded]\nkey=1\n");
}

TEST_F(SettingsMergeTest, ASlowWriteBackKeepsTheChangesMadeDuringItAndWritesThemSoonAfterItEnds)
{
    QCoreApplication application(argc, argv);
    write(file(), "[General]\nlanguage=en-US\nplayer=one\n");
    CopiedSettings settings(ini());
    auto held = holdWithoutSharingDeletion(file());
    ASSERT_TRUE(held.isValid());
    settings.setValue("language", "de-DE");
    runEventsUntil([this] { return fs::exists(holvex::file_system::durableTemporaryOf(file())); }, 5s);
    ASSERT_TRUE(fs::exists(holvex::file_system::durableTemporaryOf(file()))) << "no write-back began";

    // While the write-back waits for the holder: this program changes "player", and the holder
    // writes another "player" and a key of its own.
    settings.setValue("player", "two");
    writeThrough(held, "[General]\nlanguage=en-US\nplayer=theirs\nother=1\n");
    // Longer than the delay of a write-back, which finds this one under way.
    runEventsFor(CopiedSettings::writeDelay * 3 / 2);
    held.reset();

    // Without a commit: the change made during the write-back follows it, and is not taken back
    // by the value the write-back found.
    const std::string expected = "[General]\nlanguage=de-DE\nplayer=two\nother=1\n";
    runEventsUntil([&] { return content(file()) == expected; }, 10s);
    EXPECT_EQ(content(file()), expected);
    EXPECT_EQ(settings.value("player").toString(), "two");
    EXPECT_EQ(settings.value("other").toString(), "1");
}

TEST_F(SettingsMergeTest, AChangeThatDoesNotReadBackAsMeantIsNeverWritten)
{
    const std::string before = "[General]\nlanguage=en-US\n";
    write(file(), before);
    testing_support::LogCapture log;
    CopiedSettings settings(ini());
    // Half a surrogate pair: text no UTF-8 file can hold.
    settings.setValue("player", QString("a") + QChar(0xD800) + QString("b"));
    EXPECT_FALSE(settings.commit());
    EXPECT_EQ(content(file()), before);
    EXPECT_NE(log.dump().find("The settings meant for '" + file()
                              + "' do not read back as they were meant; the file is left as it was."),
              std::string::npos)
        << log.dump();
}

TEST_F(SettingsMergeTest, HalfAPairThatCouldNotBeWrittenLeavesTheNextFileWrittenOnTheThreadAsItWas)
{
    // The codec holds the first half of a pair back for the second; a value that ends in a first
    // half has no second, and what was held must not turn up in the next file this thread writes.
    const QString halves[] = {QString("a") + QChar(0xD800), QString(QChar(0xDBFF))};
    const std::string next = "; the user's note\n[General]\nlanguage=en-US\n";
    const QString city = QString::fromUtf8("Krak\xC3\xB3w \xF0\x9F\x98\x80");
    for (const QString& half : halves) {
        const std::string broken = path("broken.ini");
        ASSERT_FALSE(editSettingsFile(
            broken, [&](QSettings& settings, SettingsFileState) { settings.setValue("player", half); return true; },
            DamagedSettingsFile::Refuse));
        write(file(), next);
        ASSERT_TRUE(editSettingsFile(
            file(), [&](QSettings& settings, SettingsFileState) { settings.setValue("city", city); return true; },
            DamagedSettingsFile::Refuse));
        EXPECT_EQ(content(file()), "; the user's note\n[General]\nlanguage=en-US\ncity=Krak\xC3\xB3w \xF0\x9F\x98\x80\n")
            << half.size();
    }
}

TEST_F(SettingsMergeTest, AnInPlaceEditorAndAReplacingProgramRacingTheLauncherLoseNothing)
{
    QCoreApplication application(argc, argv);
    const std::vector<std::string> kept{
        "instanceId=22222222-2222-4222-8222-222222222222\n", "; the user's own notes\n",
        "path=C:\\Games\\Orv\n",                              "0\\\\morlith=deluxe\n",
        "geometry=@ByteArray(\\x1\\xd9\\xd0\\xcb)\n",         "lastUpdateCheck=",
    };
    write(file(), "; the user's own notes\n[General]\ninstanceId=22222222-2222-4222-8222-222222222222\n"
                  "lastUpdateCheck=0\npath=C:\\Games\\Orv\n\n[EditionsLastPlayed]\n0\\\\morlith=deluxe\n\n"
                  "[MainWindow]\ngeometry=@ByteArray(\\x1\\xd9\\xd0\\xcb)\n\n[Editor]\ncount=0\n\n[Replacer]\ncount=0\n");
    std::mutex turns;
    int last = 0;
    {
        CopiedSettings settings(ini());
        testing_support::SettingsFileWriter editor(file(), testing_support::SettingsFileWriter::Way::InPlace, "[Editor]",
                                                   kept, turns, 2ms);
        testing_support::SettingsFileWriter replacer(file(), testing_support::SettingsFileWriter::Way::Replacing,
                                                     "[Replacer]", kept, turns, 3ms);
        // The launcher changes a setting every 10 ms or so; its write-backs go out every half second.
        // For four seconds at least, and on a loaded machine until both writers raced it a hundred
        // times.
        const auto start = std::chrono::steady_clock::now();
        const auto racing = [&] {
            const auto now = std::chrono::steady_clock::now();
            return now < start + 4s
                   || ((editor.writes() < 100 || replacer.writes() < 100) && now < start + 60s);
        };
        while (racing()) {
            settings.setValue("lastUpdateCheck", ++last);
            runEventsFor(10ms);
        }
        editor.stop();
        replacer.stop();
        // The launcher's last change comes after the others' last writes, as at its quit.
        settings.setValue("lastUpdateCheck", ++last);
        ASSERT_TRUE(settings.commit());
        const std::string after = content(file());
        for (const std::string& text : kept) {
            EXPECT_NE(after.find(text), std::string::npos) << text << " is gone:\n" << after;
        }
        EXPECT_NE(after.find("lastUpdateCheck=" + std::to_string(last) + "\n"), std::string::npos) << after;
        EXPECT_NE(after.find(editor.lastLines()), std::string::npos) << editor.lastLines() << after;
        EXPECT_NE(after.find(replacer.lastLines()), std::string::npos) << replacer.lastLines() << after;
        for (const testing_support::SettingsFileWriter* writer : {&editor, &replacer}) {
            EXPECT_GE(writer->writes(), 100) << "the writers hardly raced the launcher";
            EXPECT_TRUE(writer->losses().empty()) << writer->losses().front() << " was gone at a read, in "
                                                  << writer->losses().size() << " reads; " << writer->rollbacks()
                                                  << " of its " << writer->writes() << " writes were undone";
        }
    }
}

} // namespace

TEST_F(SettingsMergeTest, AChangeAddingManyKeysToALongFileTakesTimeInProportionToThem)
{
    // self-update.ini as a large install leaves it: one component's list of files already there,
    // and an update that adds as many again to that list, to the top level and to a new group.
    constexpr int count = 50000;
    std::string base = "[General]\nrecord-sha256=0\n\n[update-files-launcher]\n";
    std::string rendered = "[General]\n";
    std::string addedToTop;
    std::string addedToList;
    std::string addedGroup = "\n[update-files-redist]\n";
    for (int index = 0; index < count; ++index) {
        const std::string number = std::to_string(index);
        base += "files\\" + number + "\\path=C:/Games/Orv/file" + number + "\n";
        rendered += "top" + number + "=t" + number + "\n";
        addedToTop += "top" + number + "=t" + number + "\n";
    }
    rendered += "\n[update-files-launcher]\n";
    for (int index = count; index < 2 * count; ++index) {
        const std::string number = std::to_string(index);
        const std::string line = "files\\" + number + "\\path=C:/Games/Orv/file" + number + "\n";
        rendered += line;
        addedToList += line;
    }
    rendered += addedGroup;
    for (int index = 0; index < count; ++index) {
        const std::string number = std::to_string(index);
        const std::string line = "files\\" + number + "\\path=C:/Games/Orv/redist" + number + "\n";
        rendered += line;
        addedGroup += line;
    }

    const auto started = std::chrono::steady_clock::now();
    const std::string spliced = holvex::file_system::spliceSettingsText(base, rendered, {});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    EXPECT_LT(took.count(), 5000) << "a pass over the file for each key added";
    const std::size_t list = base.find("[update-files-launcher]\n");
    EXPECT_EQ(spliced, base.substr(0, list - 1) + addedToTop + "\n" + base.substr(list) + addedToList + addedGroup);
}
