// installation/InstanceId.h: the stored instance id, made once and kept.

#include "installation/InstanceId.h"

#include "testing/FileContents.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"
#include "testing/SettingsFileWriters.h"
#include "testing/TemporaryDirectory.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

/// launcher.ini in a folder of its own, written as the case gives it.
class InstanceIdTest : public ::testing::Test {
protected:
    /// A new file each time: Qt caches a settings file by its path, size and modification time.
    QSettings& settingsWith(const std::string& content)
    {
        path = QString::fromStdString(folder.file("launcher-" + std::to_string(++files) + ".ini"));
        std::ofstream(path.toStdString(), std::ios::binary) << content;
        settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        settings->setIniCodec("UTF-8");
        return *settings;
    }
    std::string storedText()
    {
        settings->sync();
        settings.reset();
        QSettings reread(path, QSettings::IniFormat);
        return reread.value("instanceId").toString().toStdString();
    }

    testing_support::TemporaryDirectory folder;
    int files = 0;
    QString path;
    std::unique_ptr<QSettings> settings;
};

bool isBracelessUuid(const std::string& text)
{
    static const QRegularExpression form("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    return form.match(QString::fromStdString(text)).hasMatch();
}

TEST_F(InstanceIdTest, AMissingEmptyOrNonTextIdIsReplacedOnceByANewUuidThatIsThenKept)
{
    const struct {
        const char* name;
        const char* content;
    } cases[] = {
        {"no file content", ""},
        {"no key", "language=pl-PL\n"},
        {"empty text", "instanceId=\n"},
        {"a list", "instanceId=one, two\n"},
        {"a byte array", "instanceId=@ByteArray(abc)\n"},
        {"no value", "instanceId=@Invalid()\n"},
    };
    for (const auto& c : cases) {
        QSettings& launcherIni = settingsWith(c.content);
        const std::string created = orv::launcher::readInstanceId(launcherIni);
        EXPECT_TRUE(isBracelessUuid(created)) << c.name << ": " << created;
        EXPECT_EQ(orv::launcher::readInstanceId(launcherIni), created) << c.name;
        EXPECT_EQ(storedText(), created) << c.name;
    }
}

TEST_F(InstanceIdTest, AnExistingUuidIsAnsweredUnchangedAndNotRewritten)
{
    for (const char* id : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "{0f8fad5b-D9CB-469f-a165-70867728950e}"}) {
        const std::string content = std::string("instanceId=") + id + "\n";
        QSettings& launcherIni = settingsWith(content);
        EXPECT_EQ(orv::launcher::readInstanceId(launcherIni), id);
        settings.reset();
        EXPECT_EQ(testing_support::readFile(path.toStdString()), content);
    }
}

TEST_F(InstanceIdTest, ATextThatIsNoUuidIsReplacedWithAWarning)
{
    const struct {
        const char* name;
        const char* content;
    } cases[] = {
        {"a header after a line break", "instanceId=\"abc\\r\\nX-Injected-By-Ini: yes\"\n"},
        {"a uuid followed by a header", "instanceId=\"0f8fad5b-d9cb-469f-a165-70867728950e\\r\\nX-A: b\"\n"},
        {"free text", "instanceId=not-a-uuid but kept\n"},
        {"one brace", "instanceId={0f8fad5b-d9cb-469f-a165-70867728950e\n"},
        {"a digit too few", "instanceId=0f8fad5b-d9cb-469f-a165-70867728950\n"},
        {"not hexadecimal", "instanceId=0f8fad5b-d9cb-469f-a165-7086772895zz\n"},
        {"the nil uuid", "instanceId=00000000-0000-0000-0000-000000000000\n"},
    };
    for (const auto& c : cases) {
        testing_support::LogCapture log;
        QSettings& launcherIni = settingsWith(c.content);
        const std::string created = orv::launcher::readInstanceId(launcherIni);
        EXPECT_TRUE(isBracelessUuid(created)) << c.name << ": " << created;
        EXPECT_EQ(storedText(), created) << c.name;
        const std::vector<std::string> warnings = testing_support::linesAt(log, Poco::Message::PRIO_WARNING);
        ASSERT_EQ(warnings.size(), 1U) << c.name << log.dump();
        EXPECT_EQ(warnings[0].rfind("The settings' instance id '", 0), 0U) << warnings[0];
        EXPECT_EQ(warnings[0].find('\n'), std::string::npos) << warnings[0];
        EXPECT_EQ(warnings[0].find('\r'), std::string::npos) << warnings[0];
    }
}

} // namespace

namespace {

TEST(StoredInstanceId, AnInPlaceWriterRacingTheUpdatersWriteOfTheIdLosesNoKey)
{
    // The updater makes the id in a launcher.ini that has none, while another program keeps
    // writing the file in place (cut, half of it, 20 ms, the rest, 20 ms, again).
    const std::vector<std::string> kept{"; the user's notes\n", "language=pl-PL\n", "lastUpdateCheck=1700000000\n",
                                        "path=C:\\Games\\Orv\n", "0\\\\morlith=deluxe\n",
                                        "geometry=@ByteArray(\\x1\\xd9)\n"};
    const std::string settings = "; the user's notes\n[General]\nlanguage=pl-PL\nlastUpdateCheck=1700000000\n"
                                 "path=C:\\Games\\Orv\n\n[EditionsLastPlayed]\n0\\\\morlith=deluxe\n\n"
                                 "[MainWindow]\ngeometry=@ByteArray(\\x1\\xd9)\n\n[Editor]\ncount=0\n";
    const testing_support::TemporaryDirectory folder;
    const std::filesystem::path file = folder.file("launcher.ini");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testing_support::writeFile(file, settings);
        std::mutex turns;
        testing_support::SettingsFileWriter editor(file, testing_support::SettingsFileWriter::Way::InPlace, "[Editor]",
                                                   kept, turns, std::chrono::milliseconds(20));
        ASSERT_TRUE(testing_support::waitUntil([&editor] { return editor.writes() >= 3; }, std::chrono::seconds(10)));
        const std::string id = orv::launcher::readInstanceId(file.string());
        EXPECT_TRUE(isBracelessUuid(id)) << id;
        const int writesThen = editor.writes();
        ASSERT_TRUE(testing_support::waitUntil([&] { return editor.writes() >= writesThen + 3; },
                                               std::chrono::seconds(10)));
        editor.stop();
        EXPECT_TRUE(editor.losses().empty()) << editor.losses().front() << " was gone at a read";
        const std::string after = testing_support::readFile(file);
        for (const std::string& line : kept) {
            EXPECT_NE(after.find(line), std::string::npos) << line << " is gone:\n" << after;
        }
        // The id went in beside them, and is the one answered from now on.
        EXPECT_NE(after.find("\ninstanceId=" + id + "\n"), std::string::npos) << after;
        EXPECT_EQ(orv::launcher::readInstanceId(file.string()), id);
    }
}

} // namespace
