#include "foundation/SettingsFiles.h"

#include "FileTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/PipeSwapper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

using holvex::file_system::CopiedSettings;
using holvex::file_system::readSettingsSnapshot;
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
