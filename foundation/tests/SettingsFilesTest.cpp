// foundation/settings/SettingsFiles.h: shared settings files read, written back whole, and what is not a file.

#include "foundation/settings/SettingsFiles.h"

#include "foundation/tests/FileTestSupport.h"
#include "testing/FileReplacements.h"
#include "testing/LinkRefusal.h"
#include "testing/LogCapture.h"
#include "testing/PipeSwapper.h"
#include "testing/ProcessCosts.h"
#include "testing/ScopedVariable.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <ostream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

using holvex::file_system::CopiedSettings;
using holvex::file_system::DamagedSettingsFile;
using holvex::file_system::editSettingsFile;
using holvex::file_system::readSettingsFile;
using holvex::file_system::readSettingsSnapshot;
using holvex::file_system::SettingsFileState;
using file_test_support::content;
using file_test_support::write;
namespace fs = std::filesystem;

/// Texts in failure messages as themselves, not as their UTF-16 units.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

class SettingsFilesTest : public file_test_support::ScratchFolderTest {
protected:
    QString ini() const { return QString::fromStdString(path("launcher.ini")); }
};

TEST_F(SettingsFilesTest, TheSettingsWorkOnACopyAndWriteItBackWhole)
{
    {
        CopiedSettings settings(ini());
        EXPECT_NE(settings.fileName(), ini());
        EXPECT_EQ(settings.filePath(), ini());
        EXPECT_TRUE(settings.allKeys().isEmpty());
        EXPECT_TRUE(settings.commit());
        EXPECT_FALSE(fs::exists(path("launcher.ini"))) << "nothing changed, nothing written";
        settings.setValue("language", "de-DE");
        EXPECT_TRUE(settings.commit());
        EXPECT_EQ(content(path("launcher.ini")), "[General]\nlanguage=de-DE\n");
        settings.setValue("lastKnownUserId", 42);
    }
    // The destructor wrote the last change; a new object reads what is there now.
    EXPECT_EQ(content(path("launcher.ini")), "[General]\nlanguage=de-DE\nlastKnownUserId=42\n");
    write(root / "launcher.ini", "[General]\nlanguage=fr-FR\n");
    CopiedSettings again(ini());
    EXPECT_EQ(again.value("language").toString(), "fr-FR");
    EXPECT_FALSE(again.contains("lastKnownUserId"));
}

TEST_F(SettingsFilesTest, TheFirstWriteMakesTheFoldersOfTheFile)
{
    // A fresh installation has no config folder yet: the settings are not lost for it.
    const QString nested = QString::fromStdString(path("config/launcher/launcher.ini"));
    {
        CopiedSettings settings(nested);
        settings.setValue("language", "de-DE");
        EXPECT_TRUE(settings.commit());
    }
    EXPECT_EQ(content(path("config/launcher/launcher.ini")), "[General]\nlanguage=de-DE\n");
    EXPECT_EQ(CopiedSettings(nested).value("language").toString(), "de-DE");
}

// A process that refuses links (an elevated updater) makes no folder of the file through a link
// put on the way to it: the write fails, and nothing appears where the link leads.
TEST_F(SettingsFilesTest, AProcessThatTrustsNoRedirectionMakesNoFolderThroughALink)
{
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", root / "data");
    const auto writeThroughTheLink = [&] {
        testing_support::refuseLinksInThisProcess();
        CopiedSettings settings(QString::fromStdString(path("data/config/launcher.ini")));
        settings.setValue("language", "de-DE");
        std::_Exit(settings.commit() ? 1 : 0);
    };
    EXPECT_EXIT(writeThroughTheLink(), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

// The private copies the settings are parsed and worked on in lie in the temporary folder, which
// the user's environment names for an elevated run too: a process that refuses links makes, writes
// and renames none of them through a link there, put in before the copy was made or after. Each
// case ends its process while its copy lives, so that whatever was made through the link stays.
TEST_F(SettingsFilesTest, AProcessThatTrustsNoRedirectionMakesNoPrivateCopyThroughALink)
{
    const fs::path temporary = root / "temp";
    const auto linkTheTemporaryFolder = [&] {
        if (fs::exists(temporary)) {
            fs::rename(temporary, root / "temp-before");
        }
        fs::create_directory_symlink(root / "elsewhere", temporary);
    };
    const std::vector<std::pair<const char*, std::function<void()>>> uses{
        {"a read kept for later",
         [&] {
             linkTheTemporaryFolder();
             const holvex::file_system::KeptSettingsRead kept(path("launcher.ini"));
             std::_Exit(kept.state() == SettingsFileState::Unreadable ? 0 : 1);
         }},
        {"the copy of an edit",
         [&] {
             linkTheTemporaryFolder();
             const bool edited = editSettingsFile(
                 path("launcher.ini"),
                 [](QSettings& settings, SettingsFileState) {
                     settings.setValue("language", "fr-FR");
                     std::_Exit(1);
                     return true;
                 },
                 DamagedSettingsFile::Refuse);
             std::_Exit(edited ? 1 : 0);
         }},
        {"the working copy written after the folder became a link",
         [&] {
             fs::create_directories(temporary);
             CopiedSettings settings(ini());
             linkTheTemporaryFolder();
             settings.setValue("language", "fr-FR");
             settings.sync();
             std::_Exit(0);
         }},
    };
    for (const auto& [use, run] : uses) {
        SCOPED_TRACE(use);
        fs::remove_all(root);
        fs::create_directories(root / "elsewhere");
        write(root / "launcher.ini", "[General]\nlanguage=de-DE\n");
        const testing_support::ScopedVariable temporaryFolder("TMPDIR", temporary.c_str());
        const auto runRefusingLinks = [&run = run] {
            testing_support::refuseLinksInThisProcess();
            run();
        };
        EXPECT_EXIT(runRefusingLinks(), ::testing::ExitedWithCode(0), "");
        EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
        EXPECT_EQ(content(path("launcher.ini")), "[General]\nlanguage=de-DE\n");
    }
}

TEST_F(SettingsFilesTest, SomethingOtherThanAFileThereGivesTheDefaultsAndIsLeftAlone)
{
    const std::vector<std::pair<const char*, std::function<void()>>> kinds{
        {"a pipe nobody writes to", [&] { ASSERT_EQ(::mkfifo(path("launcher.ini").c_str(), 0600), 0); }},
        {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", root / "launcher.ini"); }},
        {"a folder", [&] { fs::create_directories(root / "launcher.ini"); }},
    };
    for (const auto& [kind, make] : kinds) {
        SCOPED_TRACE(kind);
        fs::remove_all(root / "launcher.ini");
        make();
        testing_support::LogCapture capture;
        {
            CopiedSettings settings(ini());
            EXPECT_TRUE(settings.fileName().isEmpty());
            settings.setValue("language", "de-DE");
            EXPECT_EQ(settings.value("language").toString(), "de-DE");
            EXPECT_TRUE(settings.commit());
        }
        EXPECT_FALSE(fs::is_regular_file(root / "launcher.ini"));
        EXPECT_NE(capture.dump().find("The settings file '" + path("launcher.ini")
                                      + "' is not used, as it is not a regular file; the defaults apply."),
                  std::string::npos)
            << capture.dump();
        bool read = false;
        EXPECT_FALSE(readSettingsSnapshot(path("launcher.ini"), [&read](QSettings&) { read = true; }));
        EXPECT_FALSE(read);
    }
}

TEST_F(SettingsFilesTest, AFileSwappedForAPipeAgainAndAgainNeverHoldsUpTheSettings)
{
    testing_support::PipeSwapper swapper(root / "launcher.ini", "[General]\nlanguage=de-DE\n");
    auto opened = std::async(std::launch::async, [this, &swapper] {
        int read = 0;
        for (int attempt = 0; swapper.keepReading(attempt, read); ++attempt) {
            const CopiedSettings settings(ini());
            read += settings.value("language").toString() == "de-DE" ? 1 : 0;
        }
        return read;
    });
    const bool ended = swapper.endsWithin(opened, std::chrono::seconds(20));
    EXPECT_TRUE(ended) << "a read blocked on the pipe";
    EXPECT_GE(swapper.pipes(), 20);
    EXPECT_GT(opened.get(), 0) << "the file was never read";
}

} // namespace

namespace {

/// The state and the values of the file as readSettingsFile finds them.
std::pair<SettingsFileState, std::map<QString, QString>> readBack(const std::string& path)
{
    std::map<QString, QString> values;
    const SettingsFileState state = readSettingsFile(path, [&](QSettings& settings, SettingsFileState) {
        for (const QString& key : settings.allKeys()) {
            values[key] = settings.value(key).toString();
        }
    });
    return {state, values};
}

bool setValues(const std::string& path, const std::map<QString, QString>& values,
               DamagedSettingsFile damaged = DamagedSettingsFile::Refuse)
{
    return editSettingsFile(
        path,
        [&](QSettings& settings, SettingsFileState) {
            for (const auto& [key, value] : values) {
                settings.setValue(key, value);
            }
            return true;
        },
        damaged);
}

TEST_F(SettingsFilesTest, AChangeKeepsWhatItDoesNotTouchAndEveryCharacterReadsBackInAnyReader)
{
    write(root / "self-update.ini", "[other-program]\nkey=its value\n\n[mount-point-a]\nversion=1\n");
    // A character beyond the Basic Multilingual Plane, CJK, a control character, and the format's own.
    const QString recorded = QString::fromUtf8("/home/\xF0\x9F\x98\x80 \xE6\xB8\xB8\xE6\x88\x8F/a\tb;c=d,\"e\"");
    ASSERT_TRUE(setValues(path("self-update.ini"), {{"mount-point-a/version", "2"}, {"update-files-a/files/1/path", recorded}}));

    EXPECT_EQ(readBack(path("self-update.ini")),
              (std::pair<SettingsFileState, std::map<QString, QString>>{
                  SettingsFileState::Read,
                  {{"other-program/key", "its value"},
                   {"mount-point-a/version", "2"},
                   {"update-files-a/files/1/path", recorded}}}));
    // The file is UTF-8 with the character's four bytes, as any settings reader takes it.
    EXPECT_NE(content(root / "self-update.ini").find("\xF0\x9F\x98\x80"), std::string::npos);
    QSettings stock(QString::fromStdString(path("self-update.ini")), QSettings::IniFormat);
    stock.setIniCodec("UTF-8");
    EXPECT_EQ(stock.value("update-files-a/files/1/path").toString(), recorded);
}

TEST_F(SettingsFilesTest, TheFileIsReadFromTheDiskNotFromWhatTheSettingsClassHeldForThePath)
{
    const std::string file = path("launcher.ini");
    {
        QSettings writer(QString::fromStdString(file), QSettings::IniFormat);
        writer.setValue("language", "de-DE");
    }
    // Another program changes the file: as long, with the same time stamp.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    write(file, "[General]\nlanguage=fr-FR\n");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    EXPECT_EQ(QSettings(QString::fromStdString(file), QSettings::IniFormat).value("language").toString(), "de-DE")
        << "the settings class answers from what it held";
    EXPECT_EQ(readBack(file).second.at("language"), "fr-FR");
    ASSERT_TRUE(setValues(file, {{"lastKnownUserId", "42"}}));
    EXPECT_EQ(content(root / "launcher.ini"), "[General]\nlanguage=fr-FR\nlastKnownUserId=42\n");
}

TEST_F(SettingsFilesTest, WhatCannotBeReadIsNeitherEmptyNorWrittenOver)
{
    struct Case {
        const char* name;
        std::function<void()> make;
        SettingsFileState state;
    };
    const Case cases[] = {
        {"a folder", [&] { fs::create_directories(root / "self-update.ini" / "inside"); }, SettingsFileState::Unreadable},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(path("self-update.ini").c_str(), 0600), 0); }, SettingsFileState::Unreadable},
        {"a line without a value", [&] { write(root / "self-update.ini", "[a]\nkept=1\nbroken\n"); },
         SettingsFileState::Damaged},
    };
    for (const Case& unreadable : cases) {
        SCOPED_TRACE(unreadable.name);
        fs::remove_all(root / "self-update.ini");
        unreadable.make();
        const auto [state, values] = readBack(path("self-update.ini"));
        EXPECT_EQ(state, unreadable.state);
        EXPECT_FALSE(setValues(path("self-update.ini"), {{"a/new", "2"}}));
        EXPECT_FALSE(fs::exists(root / "self-update.ini.tmp"));
        if (state == SettingsFileState::Damaged) {
            EXPECT_EQ(values, (std::map<QString, QString>{{"a/kept", "1"}}));
            EXPECT_EQ(content(root / "self-update.ini"), "[a]\nkept=1\nbroken\n");
            // A file a program may change all the same: the line it cannot parse stays as it is.
            EXPECT_TRUE(setValues(path("self-update.ini"), {{"a/new", "2"}}, DamagedSettingsFile::Rewrite));
            EXPECT_EQ(content(root / "self-update.ini"), "[a]\nkept=1\nnew=2\nbroken\n");
            // Or one that is to be replaced: written whole from what could be parsed, without the line.
            write(root / "self-update.ini", "; kept by no whole write\n[a]\nkept=1\nbroken\n");
            EXPECT_TRUE(setValues(path("self-update.ini"), {{"a/new", "2"}}, DamagedSettingsFile::Replace));
            EXPECT_EQ(content(root / "self-update.ini"), "[a]\nkept=1\nnew=2\n");
        }
    }
    // Key lines the settings class cannot parse (a name that ends in a backslash, a quote in a name),
    // and no other: damaged, without a value, as any line it cannot parse.
    for (const char* text : {"[a]\nname\\=1\n", "[a]\n\"quoted=1\n"}) {
        SCOPED_TRACE(text);
        write(root / "self-update.ini", text);
        const auto [state, values] = readBack(path("self-update.ini"));
        EXPECT_EQ(state, SettingsFileState::Damaged);
        EXPECT_TRUE(values.empty());
    }
    fs::remove_all(root / "self-update.ini");
    EXPECT_EQ(readBack(path("self-update.ini")).first, SettingsFileState::Missing);
    EXPECT_TRUE(setValues(path("config/new/self-update.ini"), {{"a/new", "2"}}));
    EXPECT_EQ(content(root / "config/new/self-update.ini"), "[a]\nnew=2\n");
}

TEST_F(SettingsFilesTest, WhatAnotherProgramChangedSurvivesTheNextWriteBack)
{
    const std::string file = path("launcher.ini");
    const std::string first = "[General]\ninstanceId=11111111-1111-4111-8111-111111111111\nlanguage=en-US\n"
                              "lastKnownUserId=7\nobsolete=1\n";
    const QString otherId = QStringLiteral("22222222-2222-4222-8222-222222222222");
    // A character beyond the Basic Multilingual Plane and CJK, written by either program.
    const QString theirs = QString::fromUtf8("\xF0\x9F\x98\x80 \xE6\xB8\xB8\xE6\x88\x8F");
    const QString ours = QString::fromUtf8("Zo\xC3\xAB \xF0\x9D\x84\x9E");
    const std::string theirsText = theirs.toStdString();
    using Values = std::map<QString, QString>;
    struct Case {
        const char* name;
        std::function<void()> edit;
        Values after; ///< what the file holds after the launcher's next write-back
    };
    const Case cases[] = {
        {"in place",
         [&] {
             std::ofstream(file, std::ios::trunc) << "[General]\ninstanceId=" << otherId.toStdString()
                                                  << "\nlanguage=de-DE\nlastKnownUserId=9\nobsolete=1\n\n"
                                                     "[UserAdded]\nkey="
                                                  << theirsText << "\n";
         },
         {{"instanceId", otherId},
          {"language", "fr-FR"},
          {"lastKnownUserId", "9"},
          {"player", ours},
          {"UserAdded/key", theirs}}},
        {"replaced",
         [&] {
             write(root / "elsewhere.ini", "[General]\nlanguage=de-DE\n\n[UserAdded]\nkey=" + theirsText + "\n");
             fs::rename(root / "elsewhere.ini", file);
         },
         {{"language", "fr-FR"}, {"player", ours}, {"UserAdded/key", theirs}}},
        {"removed", [&] { fs::remove(file); }, {{"language", "fr-FR"}, {"player", ours}}},
        {"as the updater writes its instance id",
         [&] {
             QSettings updater(QString::fromStdString(file), QSettings::IniFormat);
             updater.setIniCodec("UTF-8");
             updater.setValue("instanceId", otherId);
         },
         {{"instanceId", otherId}, {"language", "fr-FR"}, {"lastKnownUserId", "7"}, {"player", ours}}},
    };
    for (const Case& edit : cases) {
        SCOPED_TRACE(edit.name);
        write(file, first);
        CopiedSettings settings(ini());
        settings.setValue("language", "de-DE");
        ASSERT_TRUE(settings.commit());
        edit.edit();
        settings.setValue("language", "fr-FR");
        settings.setValue("player", ours);
        settings.remove("obsolete");
        ASSERT_TRUE(settings.commit());
        EXPECT_EQ(readBack(file), std::make_pair(SettingsFileState::Read, edit.after));
        // The settings hold what the file holds now, and a later change is made against it.
        EXPECT_EQ(settings.value("UserAdded/key").toString(), edit.after.count("UserAdded/key") ? theirs : QString());
        settings.setValue("language", "it-IT");
        ASSERT_TRUE(settings.commit());
        Values later = edit.after;
        later["language"] = "it-IT";
        EXPECT_EQ(readBack(file).second, later);
    }
}

TEST_F(SettingsFilesTest, AReadErrorAtAnyAccessKeepsAnotherProgramsKeysAndTheChangeIsWrittenLater)
{
    // Each access, in turn, fails with EIO (a disk error, or on Windows another program's byte-range
    // lock): to launcher.ini (an open or a read), or to the private copies the settings parse and
    // write (an open, or a read of one by the settings class, which takes a failed read for an empty
    // file).
    const std::string file = path("launcher.ini");
    const std::string others = path("others.ini");
    const fs::path count = root / "accesses.txt";
    // The other program's comment is kept: the change is written line by line.
    const std::string theirs = "; the user's\n[General]\ninstanceId=22222222-2222-4222-8222-222222222222\n"
                               "language=de-DE\n\n[UserAdded]\nkey=1\n";
    const std::string merged = "; the user's\n[General]\ninstanceId=22222222-2222-4222-8222-222222222222\n"
                               "language=fr-FR\n\n[UserAdded]\nkey=1\n";
    const auto run = [&] {
        write(file, "[General]\nlanguage=en-US\n");
        write(others, theirs);
        return testing_support::runProgram(ORV_SETTINGS_PROBE, {file, others});
    };
    testing_support::ScopedVariable preload("LD_PRELOAD", ORV_FILE_FAULT_LIBRARY);
    testing_support::ScopedVariable countFile("ORV_TEST_FAULT_COUNT_FILE", count.c_str());
    // The read the merge is made on is an open and two reads. (A failed read of the look just before
    // the replace only makes the merge start over.)
    const std::vector<std::pair<const char*, int>> faulted{{"launcher.ini", 3}, {"orv-settings-*", 0}};
    for (const auto& [name, leastFailedWrites] : faulted) {
        SCOPED_TRACE(name);
        testing_support::ScopedVariable faultFile("ORV_TEST_FAULT_FILE", name);
        long accesses = 0;
        {
            testing_support::ScopedVariable failAt("ORV_TEST_FAULT_AT", "0");
            const testing_support::ToolResult clean = run();
            ASSERT_EQ(clean.out, "read en-US\nwritten\n") << clean.err;
            accesses = std::stol(content(count));
        }
        int failedWrites = 0;
        for (long at = 1; at <= accesses; ++at) {
            SCOPED_TRACE("access " + std::to_string(at) + " of " + std::to_string(accesses) + " fails");
            testing_support::ScopedVariable failAt("ORV_TEST_FAULT_AT", std::to_string(at).c_str());
            const testing_support::ToolResult result = run();
            ASSERT_EQ(result.exitCode, 0) << result.err;
            if (result.out.rfind("read en-US\n", 0) != 0) {
                // The first read failed: the settings take their defaults and write nothing.
                EXPECT_EQ(content(file), theirs) << result.err;
            } else {
                // Whichever read fails, the keys the other program wrote are kept and the change,
                // kept pending, is written when the settings end.
                EXPECT_EQ(content(file), merged) << result.err;
            }
            if (result.out == "read en-US\n") {
                ++failedWrites;
                EXPECT_NE(result.err.find("The changed settings stay pending for the next write of '" + file + "'."),
                          std::string::npos)
                    << result.err;
            }
        }
        EXPECT_GE(failedWrites, leastFailedWrites);
    }
}

TEST_F(SettingsFilesTest, AThousandChangesInASecondMakeAFewWritesAndTheLastIsOnDisk)
{
    int argc = 1;
    char name[] = "foundation_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    write(root / "launcher.ini", "[Other]\nkey=1\n");
    testing_support::FileReplacements writes(root / "launcher.ini");
    const testing_support::LogCapture capture(Poco::Message::PRIO_WARNING);
    {
        CopiedSettings settings(ini());
        // The write-backs make the disk hold what they wrote; this thread, the page's in the
        // launcher, never waits for that.
        const auto thisThreadsSyncs = testing_support::traceThisThread(
            [this, &settings] {
                const auto started = std::chrono::steady_clock::now();
                for (int change = 1; change <= 1000; ++change) {
                    settings.setValue("lastUpdateCheck", change);
                    // Each change in a turn of the event loop of its own, a millisecond apart.
                    QCoreApplication::processEvents();
                    std::this_thread::sleep_until(started + std::chrono::milliseconds(change));
                }
                // The last change is on disk a write-back or two later: two write delays, and
                // longer only while the disk is slow to make the write durable (up to a bound).
                const auto now = std::chrono::steady_clock::now();
                const auto quiet = now + 2 * CopiedSettings::writeDelay;
                const auto bound = now + std::chrono::seconds(20);
                const std::string last = "[General]\nlastUpdateCheck=1000\n\n[Other]\nkey=1\n";
                while (std::chrono::steady_clock::now() < quiet
                       || (std::chrono::steady_clock::now() < bound && content(root / "launcher.ini") != last)) {
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                }
            },
            testing_support::syncSystemCalls());
        EXPECT_EQ(thisThreadsSyncs.total, 0);
        EXPECT_EQ(content(root / "launcher.ini"), "[General]\nlastUpdateCheck=1000\n\n[Other]\nkey=1\n");
        // Every write-back succeeded at once (a failed one is tried again only much later).
        EXPECT_EQ(capture.dump(), "");
        EXPECT_GE(writes.count(), 1);
        EXPECT_LE(writes.count(), 4);
        // What is changed last before the end is written at the end.
        settings.setValue("lastUpdateCheck", 1001);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(content(root / "launcher.ini"), "[General]\nlastUpdateCheck=1001\n\n[Other]\nkey=1\n");
}

} // namespace
