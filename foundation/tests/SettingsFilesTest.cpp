#include "foundation/SettingsFiles.h"

#include "FileTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/PipeSwapper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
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
        for (int attempt = 0; attempt < 100 || swapper.pipes() < 20; ++attempt) {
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
            // A file a program may rewrite, as the settings class does: what parses stays.
            EXPECT_TRUE(setValues(path("self-update.ini"), {{"a/new", "2"}}, DamagedSettingsFile::Rewrite));
            EXPECT_EQ(content(root / "self-update.ini"), "[a]\nkept=1\nnew=2\n");
        }
    }
    fs::remove_all(root / "self-update.ini");
    EXPECT_EQ(readBack(path("self-update.ini")).first, SettingsFileState::Missing);
    EXPECT_TRUE(setValues(path("config/new/self-update.ini"), {{"a/new", "2"}}));
    EXPECT_EQ(content(root / "config/new/self-update.ini"), "[a]\nnew=2\n");
}

} // namespace
