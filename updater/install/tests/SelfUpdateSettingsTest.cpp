#include "updater/install/SelfUpdateSettings.h"

#include "testing/updater/UpdaterTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace orv::updater_components;
using updater_test::content;
using updater_test::write;

class SelfUpdateSettingsTest : public updater_test::UpdaterTest {
protected:
    std::unique_ptr<QSettings> open() const { return openSelfUpdateSettings(QString::fromStdString(file)); }

    std::string file = path("config/self-update.ini");
};

TEST_F(SelfUpdateSettingsTest, ReadsTheQtArrayLayoutInElementOrder)
{
    write(file, "[mount-point-desktop-orv-launcher]\nchannel=beta\nversion=2.7.2.46\n\n"
                "[update-files-desktop-orv-launcher]\n"
                "files\\1\\path=/opt/orv/ORVlauncher.exe\nfiles\\2\\path=/opt/orv/b\xc3\xa9ta.dll\n"
                "files\\3\\path=/opt/orv/a.dll\nfiles\\size=3\n\n"
                "[update-symlinks-desktop-orv-launcher]\n"
                "symlinks\\1\\source=/opt/orv/link\nsymlinks\\1\\target=/opt/orv/a.dll\nsymlinks\\size=1\n");
    const auto settings = open();

    const holvex::preferences::SelfUpdateMountpointSetting mount = readMountPoint(*settings, "desktop-orv-launcher");
    EXPECT_EQ(mount.channel, "beta");
    EXPECT_EQ(mount.version, "2.7.2.46");
    EXPECT_EQ(readUpdateFiles(*settings, "desktop-orv-launcher"),
              (std::vector<std::string>{"/opt/orv/ORVlauncher.exe", "/opt/orv/b\xc3\xa9ta.dll", "/opt/orv/a.dll"}));
    EXPECT_EQ(readUpdateSymlinks(*settings, "desktop-orv-launcher").links,
              (std::map<std::string, std::string>{{"/opt/orv/link", "/opt/orv/a.dll"}}));

    // Another component's groups are absent: empty texts and lists.
    const holvex::preferences::SelfUpdateMountpointSetting none = readMountPoint(*settings, "desktop-orv-updater");
    EXPECT_EQ(none.channel, "");
    EXPECT_EQ(none.version, "");
    EXPECT_TRUE(readUpdateFiles(*settings, "desktop-orv-updater").empty());
    EXPECT_TRUE(readUpdateSymlinks(*settings, "desktop-orv-updater").links.empty());
}

TEST_F(SelfUpdateSettingsTest, WritingLinksReplacesTheGroupAndNumbersFromOne)
{
    write(file, "[update-symlinks-desktop-orv-updater]\nstale=1\nsymlinks\\1\\source=old\nsymlinks\\size=1\n");
    {
        const auto settings = open();
        writeUpdateSymlinks(*settings, "desktop-orv-updater",
                            {{{"/opt/orv/b", "/opt/orv/target-b"}, {"/opt/orv/a", "/opt/orv/target-a"}}});
        settings->sync();
        ASSERT_EQ(settings->status(), QSettings::NoError);
    }
    EXPECT_EQ(content(file), "[update-symlinks-desktop-orv-updater]\n"
                             "symlinks\\1\\source=/opt/orv/a\nsymlinks\\1\\target=/opt/orv/target-a\n"
                             "symlinks\\2\\source=/opt/orv/b\nsymlinks\\2\\target=/opt/orv/target-b\n"
                             "symlinks\\size=2\n");
    const auto settings = open();
    EXPECT_EQ(readUpdateSymlinks(*settings, "desktop-orv-updater").links,
              (std::map<std::string, std::string>{{"/opt/orv/a", "/opt/orv/target-a"},
                                                  {"/opt/orv/b", "/opt/orv/target-b"}}));
}

TEST_F(SelfUpdateSettingsTest, AHugeArraySizeReadsOnlyTheElementsPresent)
{
    write(file, "[update-files-desktop-orv-launcher]\nfiles\\1\\path=/opt/orv/a\nfiles\\size=2147483647\n");
    const auto settings = open();
    EXPECT_EQ(readUpdateFiles(*settings, "desktop-orv-launcher"), std::vector<std::string>{"/opt/orv/a"});
    EXPECT_EQ(lines(Poco::Message::PRIO_WARNING),
              std::vector<std::string>{"The array 'update-files-desktop-orv-launcher/files' claims 2147483647 "
                                       "elements but holds 1."});
}

TEST_F(SelfUpdateSettingsTest, AFileDamagedOrCutShortIsUnreadableAndNeverWrittenOver)
{
    // What another writer leaves when it is caught half way: every case parses, but says less than
    // was written, and would read as a record of nothing (so the files of the version installed
    // would never be removed) or be written over with that.
    const std::string mount = "[mount-point-desktop-orv-launcher]\nchannel=master\nversion=1.0.0.0\n\n";
    const std::string files = "[update-files-desktop-orv-launcher]\nfiles\\1\\path=/opt/orv/a.dll\n"
                              "files\\2\\path=/opt/orv/b.dll\n";
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"a line that does not parse", mount + files + "files\\size=2\nbroken\n",
         "The self-update settings '" + file + "' cannot be parsed whole."},
        {"a mount point without its version", "[mount-point-desktop-orv-launcher]\nchannel=master\n",
         "The self-update settings '" + file +
             "' cannot be read whole: the group 'mount-point-desktop-orv-launcher' names no version."},
        {"a version cut at its sign", "[mount-point-desktop-orv-launcher]\nchannel=master\nversion=\n",
         "The self-update settings '" + file +
             "' cannot be read whole: the group 'mount-point-desktop-orv-launcher' names no version."},
        {"a file list without its count", mount + files,
         "The self-update settings '" + file +
             "' cannot be read whole: the array 'update-files-desktop-orv-launcher/files' says no number of elements "
             "but holds 2."},
        {"a file list whose count does not match", mount + files + "files\\size=3\n",
         "The self-update settings '" + file +
             "' cannot be read whole: the array 'update-files-desktop-orv-launcher/files' says 3 elements but holds 2."},
        {"a link without its target",
         mount + "[update-symlinks-desktop-orv-launcher]\nsymlinks\\1\\source=/opt/orv/l\nsymlinks\\size=1\n",
         "The self-update settings '" + file +
             "' cannot be read whole: element 1 of the array 'update-symlinks-desktop-orv-launcher/symlinks' has no "
             "'target'."},
    };
    for (const Case& cut : cases) {
        SCOPED_TRACE(cut.name);
        capture.clear();
        write(file, cut.text);
        const SelfUpdateSettingsFile settings(file);
        bool called = false;
        EXPECT_FALSE(settings.read([&](QSettings&) { called = true; }));
        EXPECT_FALSE(called);
        EXPECT_FALSE(settings.edit([](QSettings& values) { values.setValue("mount-point-x/version", "2"); }));
        EXPECT_EQ(content(file), cut.text);
        const auto errors = lines(Poco::Message::PRIO_ERROR);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), cut.error);
    }

    // Whole ones: the launcher's stub, and a record with an empty list of links.
    for (const std::string& whole :
         {std::string("[mount-point-desktop-orv-launcher]\nchannel=master\nversion=2.7.2.46\n"),
          mount + files + "files\\size=2\n\n[update-symlinks-desktop-orv-launcher]\nsymlinks\\size=0\n"}) {
        SCOPED_TRACE(whole);
        write(file, whole);
        const SelfUpdateSettingsFile settings(file);
        std::string version;
        EXPECT_TRUE(settings.read([&](QSettings& values) { version = readMountPoint(values, "desktop-orv-launcher").version; }));
        EXPECT_FALSE(version.empty());
        EXPECT_TRUE(settings.edit([](QSettings& values) { values.setValue("mount-point-x/version", "2"); }));
    }
}

} // namespace
