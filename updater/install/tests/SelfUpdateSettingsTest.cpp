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

} // namespace
