#include "installation/InstanceId.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

/// launcher.ini in a folder of its own, written as the case gives it.
class InstanceIdTest : public ::testing::Test {
protected:
    /// A new file each time: Qt caches a settings file by its path, size and modification time.
    QSettings& settingsWith(const std::string& content)
    {
        path = folder.filePath(QString("launcher-%1.ini").arg(++files));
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

    QTemporaryDir folder;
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

TEST_F(InstanceIdTest, AnExistingTextIsAnsweredUnchangedAndNotRewritten)
{
    QSettings& launcherIni = settingsWith("instanceId=not-a-uuid but kept\n");
    EXPECT_EQ(orv::launcher::readInstanceId(launcherIni), "not-a-uuid but kept");
    settings.reset();
    std::ifstream in(path.toStdString(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "instanceId=not-a-uuid but kept\n");
}

} // namespace
