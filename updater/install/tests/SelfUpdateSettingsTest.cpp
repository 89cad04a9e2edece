// updater/install/SelfUpdateSettings.h: self-update.ini's arrays and the update's record.

#include "updater/install/SelfUpdateSettings.h"

#include "testing/ReportCollector.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <set>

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

/// What a read hands over of the launcher component: its version and its three lists.
struct Handed {
    SelfUpdateRecord found = SelfUpdateRecord::Whole;
    std::string version;
    std::vector<std::string> files;
    std::vector<PendingDeletion> pending;
    std::map<std::string, std::string> links;

    bool listsEmpty() const { return files.empty() && pending.empty() && links.empty(); }
};

Handed readLauncher(const SelfUpdateSettingsFile& settings)
{
    Handed handed;
    EXPECT_TRUE(settings.read(
        [&](QSettings& values) {
            handed.version = readMountPoint(values, "desktop-orv-launcher").version;
            handed.files = readUpdateFiles(values, "desktop-orv-launcher");
            handed.pending = readPendingDeletions(values, "desktop-orv-launcher");
            handed.links = readUpdateSymlinks(values, "desktop-orv-launcher").links;
        },
        &handed.found));
    return handed;
}

TEST_F(SelfUpdateSettingsTest, AFileWithoutADigestThatACutLeftNotWholeReadsWithoutItsLists)
{
    // What another writer leaves when it is caught half way: every case parses, but says less than
    // was written, and a list of it may name files that are not what was listed.
    const std::string mount = "[mount-point-desktop-orv-launcher]\nchannel=master\nversion=1.0.0.0\n\n";
    const std::string files = "[update-files-desktop-orv-launcher]\nfiles\\1\\path=/opt/orv/a.dll\n"
                              "files\\2\\path=/opt/orv/b.dll\n";
    const std::string pending = "[pending-deletions-desktop-orv-launcher]\nfiles\\1\\path=/opt/orv/a.dll.old\n"
                                "files\\2\\path=/opt/orv/b.dll\n";
    const struct {
        const char* name;
        std::string text;
        std::string version;
    } cases[] = {
        {"a line that does not parse", mount + files + "files\\size=2\nbroken\n", "1.0.0.0"},
        {"a mount point without its version", files + "files\\size=2\n\n[mount-point-desktop-orv-launcher]\nchannel=master\n", ""},
        {"a version cut at its sign", files + "files\\size=2\n\n[mount-point-desktop-orv-launcher]\nversion=\n", ""},
        {"a file list without its count", mount + files, "1.0.0.0"},
        {"a file list whose count does not match", mount + files + "files\\size=3\n", "1.0.0.0"},
        {"a pending list without its count", mount + pending, "1.0.0.0"},
        {"a pending list whose count does not match", mount + pending + "files\\size=1\n", "1.0.0.0"},
        {"a link without its target",
         mount + "[update-symlinks-desktop-orv-launcher]\nsymlinks\\1\\source=/opt/orv/l\nsymlinks\\size=1\n", "1.0.0.0"},
    };
    for (const auto& cut : cases) {
        SCOPED_TRACE(cut.name);
        write(file, cut.text);
        const Handed handed = readLauncher(SelfUpdateSettingsFile(file));
        EXPECT_EQ(handed.found, SelfUpdateRecord::Damaged);
        EXPECT_EQ(handed.version, cut.version);
        EXPECT_TRUE(handed.listsEmpty());
    }

    // Whole ones: the launcher's stub, and an older updater's record with an empty list of links.
    write(file, "[mount-point-desktop-orv-launcher]\nchannel=master\nversion=2.7.2.46\n");
    EXPECT_EQ(readLauncher(SelfUpdateSettingsFile(file)).found, SelfUpdateRecord::Whole);
    write(file, mount + files + "files\\size=2\n\n" + pending + "files\\size=2\n\n[update-symlinks-desktop-orv-launcher]\nsymlinks\\size=0\n");
    const Handed whole = readLauncher(SelfUpdateSettingsFile(file));
    EXPECT_EQ(whole.found, SelfUpdateRecord::Whole);
    EXPECT_EQ(whole.files, (std::vector<std::string>{"/opt/orv/a.dll", "/opt/orv/b.dll"}));
    EXPECT_EQ(whole.pending, (std::vector<PendingDeletion>{{"/opt/orv/a.dll.old"}, {"/opt/orv/b.dll"}}));
}

class SelfUpdateRecordTest : public SelfUpdateSettingsTest {
protected:
    /// Writes a record of the launcher as the updater does; its text.
    std::string writeRecord()
    {
        EXPECT_TRUE(SelfUpdateSettingsFile(file).edit([](QSettings& settings) {
            settings.setValue(mountPointGroup("desktop-orv-launcher") + "/channel", "master");
            settings.setValue(mountPointGroup("desktop-orv-launcher") + "/version", "1.10.0.0");
            writeUpdateFiles(settings, "desktop-orv-launcher", {"/opt/orv/ORVlauncher.exe", "/opt/orv/data/pack.bin"});
            writeUpdateSymlinks(settings, "desktop-orv-launcher", {{{"/opt/orv/link", "data"}}});
            writePendingDeletions(settings, "desktop-orv-launcher", {{"/opt/orv/data/pack.bin.old"}});
        }));
        return content(file);
    }
};

TEST_F(SelfUpdateRecordTest, ARecordCutAnywhereIsSeenAndNeverHandsOverAPartOfAList)
{
    const std::string record = writeRecord();
    ASSERT_EQ(record.rfind("[General]\nrecord-sha256=", 0), 0u) << record;
    const Handed whole = readLauncher(SelfUpdateSettingsFile(file));
    ASSERT_EQ(whole.found, SelfUpdateRecord::Whole);
    ASSERT_EQ(whole.pending, std::vector<PendingDeletion>{{"/opt/orv/data/pack.bin.old"}});

    // A cut at each line's start, middle and last byte, and at each byte of the pending path (where a
    // shorter path names the live "pack.bin").
    std::set<std::size_t> offsets;
    for (std::size_t start = 0; start < record.size(); start = record.find('\n', start) + 1) {
        const std::size_t end = record.find('\n', start);
        for (const std::size_t at : {start, (start + end) / 2, end}) {
            offsets.insert(std::min(at, record.size() - 1));
        }
    }
    const std::size_t path = record.find("/opt/orv/data/pack.bin.old");
    for (std::size_t at = path; at < path + 26; ++at) {
        offsets.insert(at);
    }
    for (const std::size_t at : offsets) {
        SCOPED_TRACE(::testing::Message() << "cut at " << at << ": " << record.substr(0, at));
        write(file, record.substr(0, at));
        const Handed handed = readLauncher(SelfUpdateSettingsFile(file));
        // Only what holds no value at all, or the record without its last line break, reads whole.
        const bool saysNothing = at == 0 || record.substr(0, at) == "[General]" || record.substr(0, at) == "[General]\n";
        EXPECT_EQ(handed.found, saysNothing || at == record.size() - 1 ? SelfUpdateRecord::Whole
                                                                          : SelfUpdateRecord::Damaged);
        if (handed.found == SelfUpdateRecord::Damaged || saysNothing) {
            EXPECT_TRUE(handed.listsEmpty());
        }
        // A version cut short reads as what is left of it: never a later version than was written.
        EXPECT_EQ(std::string("1.10.0.0").rfind(handed.version, 0), 0u);
    }
}

TEST_F(SelfUpdateRecordTest, ADamagedFileIsKeptAndReportedOnceAndTheNextWriteMakesItWhole)
{
    report_test::ReportCollector collector;
    const std::string record = writeRecord();
    // Cut inside the pending path: what is left names the live "pack.bin".
    const std::string cut = record.substr(0, record.find("pack.bin.old") + 8);
    write(file, cut);
    {
        // One run reads the file again and again.
        const SelfUpdateSettingsFile settings(file);
        for (int read = 0; read < 3; ++read) {
            EXPECT_TRUE(readLauncher(settings).pending.empty());
        }
    }
    // The next run: a copy of the updater that reports the same damage after the senders' pause.
    collector.clock.advance(std::chrono::seconds(601));
    EXPECT_EQ(readLauncher(SelfUpdateSettingsFile(file)).found, SelfUpdateRecord::Damaged);
    EXPECT_EQ(content(file + ".damaged"), cut);
    EXPECT_EQ(lines(Poco::Message::PRIO_ERROR),
              std::vector<std::string>{"The self-update settings file '" + file +
                                       "' is damaged: its values do not match the digest of its record. Its lists of "
                                       "files are not used, its text is kept in '" + file +
                                       ".damaged', and the next record writes it whole."});

    // Another damage: a line that cannot be parsed. It replaces the copy and is reported.
    collector.clock.advance(std::chrono::seconds(601));
    write(file, record + "broken\n");
    EXPECT_EQ(readLauncher(SelfUpdateSettingsFile(file)).found, SelfUpdateRecord::Damaged);
    EXPECT_EQ(content(file + ".damaged"), record + "broken\n");

    const auto reports = collector.reports(2);
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) {
        const auto data = report->getObject("data");
        EXPECT_EQ(data->getValue<std::string>("problem_sub_type"), "self_update_parsing_error");
        EXPECT_EQ(data->getValue<std::string>("destination_path"), file);
    }
    EXPECT_EQ(reports[1]->getObject("data")->getValue<std::string>("context"),
              "self-update.ini is damaged: it holds lines that cannot be parsed");

    // The next write: whole, without the line and the lists it could not vouch for, the mount point kept.
    ASSERT_TRUE(SelfUpdateSettingsFile(file).edit([](QSettings& settings) {
        writePendingDeletions(settings, "desktop-orv-launcher", {{"/opt/orv/ORVlauncher.exe.old"}});
    }));
    const Handed handed = readLauncher(SelfUpdateSettingsFile(file));
    EXPECT_EQ(handed.found, SelfUpdateRecord::Whole);
    EXPECT_EQ(handed.version, "1.10.0.0");
    EXPECT_TRUE(handed.files.empty());
    EXPECT_TRUE(handed.links.empty());
    EXPECT_EQ(handed.pending, std::vector<PendingDeletion>{{"/opt/orv/ORVlauncher.exe.old"}});
    EXPECT_EQ(content(file).find("broken"), std::string::npos);
}

} // namespace
