// launcher/configuration/LauncherSettings.h: launcher.ini's per-user groups, language and times.

#include "launcher/configuration/LauncherSettings.h"

#include "testing/FileContents.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryDirectory.h"


#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using orv::configuration::EditionName;
using orv::environment::OrvGameId;
using orv::launcher::Language;
namespace language = holvex::fundamentals::language;

/// launcher.ini in a folder of its own, opened as the application opens it.
class LauncherSettingsTest : public ::testing::Test {
protected:
    /// A new file each time: Qt caches a settings file by its path, size and modification time.
    QSettings& settingsWith(const std::string& content)
    {
        // The old object goes first: its destructor writes any unsaved values to its own file, and
        // reopen() then finds nothing to sync. References handed out by earlier calls are invalid
        // from here on.
        settings.reset();
        path = QString::fromStdString(folder.file("launcher-" + std::to_string(++files) + ".ini"));
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // QSettings opens the file. Binary mode keeps "\n" as it is on every platform.
        std::ofstream(path.toStdString(), std::ios::binary | std::ios::trunc) << content;
        return reopen();
    }
    QSettings& reopen()
    {
        // Unsaved values must reach the file before a new object reads it. Right after
        // settingsWith() there is no object yet, so nothing is synced.
        if (settings) {
            settings->sync();
        }
        settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        // The codec belongs to the QSettings object and is not stored in the file, so each new
        // object needs it set again.
        settings->setIniCodec("UTF-8");
        return *settings;
    }
    std::string fileText()
    {
        // QSettings holds writes back for a while; without the sync the file could still show its
        // earlier text.
        settings->sync();
        return testing_support::readFile(path.toStdString());
    }
    std::vector<std::string> lines() const { return testing_support::levelTaggedLines(capture); }

    // Members are destroyed in reverse order, so settings writes its last values while folder
    // still exists.
    testing_support::TemporaryDirectory folder;
    int files = 0;
    QString path;
    std::unique_ptr<QSettings> settings;
    testing_support::LogCapture capture{Poco::Message::PRIO_INFORMATION};
};

// The second user ID is the largest unsigned 64-bit number, which would be lost if an ID passed
// through a signed type on its way to the file or back.
TEST_F(LauncherSettingsTest, TheModsSwitchesRoundTripPerUserAndLeaveNoGroupOpen)
{
    QSettings& launcherIni = settingsWith("");
    orv::launcher::writeGameModEnabled(launcherIni, 42, orv::environment::nexvalePrimeGameId, true);
    orv::launcher::writeGameModEnabled(launcherIni, 42, orv::environment::morlithGameId, false);
    orv::launcher::writeGameModEnabled(launcherIni, 18446744073709551615ULL, orv::environment::nexvalePrimeGameId, false);
    // A group left open by the writer would become a prefix of every later key read or written
    // through these settings.
    EXPECT_EQ(launcherIni.group(), "");
    // The keys come out sorted as text, not in writing order: "1844..." precedes "42", and morlith
    // precedes nexvalePrime. The backslash is the INI spelling of the separator "/" between user
    // and game.
    EXPECT_EQ(fileText(), "[UserGameModsEnabled]\n"
                          "18446744073709551615\\nexvalePrime=false\n"
                          "42\\morlith=false\n"
                          "42\\nexvalePrime=true\n");

    QSettings& reread = reopen();
    EXPECT_EQ(orv::launcher::readGameModsEnabled(reread, 42),
              (std::map<OrvGameId, bool>{{orv::environment::morlithGameId, false},
                                         {orv::environment::nexvalePrimeGameId, true}}));
    EXPECT_EQ(orv::launcher::readGameModsEnabled(reread, 18446744073709551615ULL),
              (std::map<OrvGameId, bool>{{orv::environment::nexvalePrimeGameId, false}}));
    // A user without entries gets an empty map, and the check on the log below shows that this is
    // not worth a warning.
    EXPECT_TRUE(orv::launcher::readGameModsEnabled(reread, 7).empty());
    EXPECT_EQ(reread.group(), "");
    EXPECT_TRUE(lines().empty()) << capture.dump();
}

TEST_F(LauncherSettingsTest, PerUserEntriesWithoutAValueAreSkippedWithAWarningOnlyForMods)
{
    // "@Invalid()" is how QSettings spells a key that exists but holds no value, while "tarnel="
    // holds an empty text. The first is skipped and the second is kept as an edition with an empty
    // name. User 43's entry must not show up among those of user 42.
    QSettings& launcherIni = settingsWith("[EditionsLastPlayed]\n"
                                          "42\\nexvalePrime=vulkan\n"
                                          "42\\morlith=@Invalid()\n"
                                          "42\\tarnel=\n"
                                          "43\\nexvalePrime=other\n"
                                          "[UserGameModsEnabled]\n"
                                          "42\\nexvalePrime=true\n"
                                          "42\\morlith=@Invalid()\n"
                                          "42\\tarnel=false\n");

    EXPECT_EQ(orv::launcher::readLastPlayedEditions(launcherIni, 42),
              (std::map<OrvGameId, EditionName>{{orv::environment::nexvalePrimeGameId, EditionName("vulkan")},
                                                {orv::environment::tarnelGameId, EditionName("")}}));
    // Checked before the mods are read, because that read does log a warning and the capture is
    // not cleared in between.
    EXPECT_TRUE(lines().empty()) << capture.dump();

    EXPECT_EQ(orv::launcher::readGameModsEnabled(launcherIni, 42),
              (std::map<OrvGameId, bool>{{orv::environment::nexvalePrimeGameId, true},
                                         {orv::environment::tarnelGameId, false}}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"W: Discovered a mod entry without its enable status in the game "
                                                 "'morlith' for user '42'. This entry will be ignored."}));
    EXPECT_EQ(launcherIni.group(), "");
}

TEST_F(LauncherSettingsTest, AGameNamedByAnotherProgramIsLoggedOnOneLine)
{
    // The file spells a line break in a key as %0A.
    QSettings& launcherIni = settingsWith("[UserGameModsEnabled]\n"
                                          "42\\mor%0A[Fatal] forged=@Invalid()\n");
    // QSettings decodes %0A, so the game's name holds a real line break by the time it is logged.
    // The expected text has a backslash and an "n" in its place, which keeps the forged "[Fatal]"
    // from starting a line of its own.
    EXPECT_TRUE(orv::launcher::readGameModsEnabled(launcherIni, 42).empty());
    EXPECT_EQ(lines(), (std::vector<std::string>{"W: Discovered a mod entry without its enable status in the game "
                                                 "'mor\\n[Fatal] forged' for user '42'. This entry will be ignored."}));
}

TEST_F(LauncherSettingsTest, AnEditionWrittenByHandWithACommaReadsWholeAndWritesBackTheSame)
{
    // Unquoted, the settings file reads "de,luxe" as a list of two texts.
    QSettings& launcherIni = settingsWith("[EditionsLastPlayed]\n"
                                          "42\\nexvalePrime=de,luxe\n");
    // The reader has to put the two texts "de" and "luxe" back together with the comma between
    // them.
    const std::map<OrvGameId, EditionName> expected{{orv::environment::nexvalePrimeGameId, EditionName("de,luxe")}};
    EXPECT_EQ(orv::launcher::readLastPlayedEditions(launcherIni, 42), expected);

    // After this write the reads start from what the writer stored, no longer from the text typed
    // by hand. The last one uses a new object, so it also covers the way through the file.
    orv::launcher::writeLastPlayedEdition(launcherIni, 42, orv::environment::nexvalePrimeGameId, EditionName("de,luxe"));
    EXPECT_EQ(orv::launcher::readLastPlayedEditions(launcherIni, 42), expected);
    EXPECT_EQ(orv::launcher::readLastPlayedEditions(reopen(), 42), expected);
}

TEST_F(LauncherSettingsTest, GroupsOpenedByGuardsEndInReverseOrder)
{
    QSettings& launcherIni = settingsWith("");
    {
        const orv::launcher::GroupOpener outer(launcherIni, "EditionsLastPlayed");
        EXPECT_EQ(outer.name(), "Opening Settings Group: EditionsLastPlayed");
        {
            // Groups nest, so the inner name is appended to the outer one after a "/".
            const orv::launcher::GroupOpener inner(launcherIni, "42");
            EXPECT_EQ(launcherIni.group(), "EditionsLastPlayed/42");
            // The key is relative to both open groups and ends up as
            // EditionsLastPlayed/42/nexvalePrime, the place where the reader at the end of the
            // test finds it.
            launcherIni.setValue("nexvalePrime", "vulkan");
        }
        // QSettings can only close the group opened last. Tying each guard to a scope gives that
        // order, as the inner one is destroyed first.
        EXPECT_EQ(launcherIni.group(), "EditionsLastPlayed");
    }
    EXPECT_EQ(launcherIni.group(), "");
    EXPECT_EQ(orv::launcher::readLastPlayedEditions(launcherIni, 42),
              (std::map<OrvGameId, EditionName>{{orv::environment::nexvalePrimeGameId, EditionName("vulkan")}}));
}

TEST_F(LauncherSettingsTest, TheLastUpdateCheckIsReadInTicksAndAnythingButAnUnsignedNumberIsTheEpoch)
{
    // A tick is 100 nanoseconds, so a stored second counts 10,000,000 ticks. 9223372036 is the
    // last whole second that fits a signed 64-bit count of nanoseconds; one more gives the epoch
    // and a warning. 18446744073709551615 still parses as an unsigned 64-bit number and is warned
    // about as too late, whereas 18446744073709551616 does not parse and gives the epoch silently,
    // like "abc".
    const struct {
        const char* stored; // nullptr: no key
        std::int64_t ticks;
        bool warned;
    } cases[] = {
        {nullptr, 0, false},
        {"1700000000", 17'000'000'000'000'000, false},
        {"0", 0, false},
        {"1", 10'000'000, false},
        {"abc", 0, false},
        {"-5", 0, false},
        {"1.5", 0, false},
        {"9223372036", 92'233'720'360'000'000, false},
        {"9223372037", 0, true},
        {"18446744073709551615", 0, true},
        {"18446744073709551616", 0, false},
    };
    for (const auto& c : cases) {
        QSettings& launcherIni = settingsWith(c.stored ? std::string("lastUpdateCheck=") + c.stored + "\n" : "");
        // Lines of earlier cases would otherwise be counted for this one.
        capture.clear();
        EXPECT_EQ(orv::launcher::readLastUpdateCheck(launcherIni).time_since_epoch().count(), c.ticks)
            << (c.stored ? c.stored : "<none>");
        EXPECT_EQ(lines().size(), c.warned ? 1u : 0u) << capture.dump();
    }
    // The time point converts to the system clock unchanged.
    QSettings& launcherIni = settingsWith("lastUpdateCheck=1700000000\n");
    // This implicit conversion compiles only if both time points share a clock and no precision
    // can be lost, so the declaration is itself part of the check.
    const std::chrono::system_clock::time_point converted = orv::launcher::readLastUpdateCheck(launcherIni);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(converted), 1700000000);
}

TEST_F(LauncherSettingsTest, TheLanguageRoundTripsByItsStandardCodeAndAnUnknownCodeIsNone)
{
    QSettings& launcherIni = settingsWith("");
    EXPECT_FALSE(orv::launcher::readPersistedLanguage(launcherIni).hasValue());
    orv::launcher::persistLanguage(launcherIni, Language::ChineseTraditional);
    // QSettings writes keys outside any group under [General]. The cases below leave that header
    // out, and the key is found all the same.
    EXPECT_EQ(fileText(), "[General]\nlanguage=zh-Hant\n");
    // reopen() destroys the object behind launcherIni, so the next line goes through settings
    // instead.
    ASSERT_TRUE(orv::launcher::readPersistedLanguage(reopen()).hasValue());
    EXPECT_EQ(*orv::launcher::readPersistedLanguage(*settings), Language::ChineseTraditional);

    // Codes match in any case and come back in their standard spelling. An empty text is a failure
    // here, not a missing choice. QSettings splits the value with the comma into a list, and it
    // turns the "\n" inside the quoted value into a real line break.
    const struct {
        const char* stored;
        const char* expected; // nullptr: none
    } cases[] = {
        {"vi-VN", "vi-VN"}, // known, though not a launcher language
        {"EN-us", "en-US"},
        {"xx-XX", nullptr},
        {"", nullptr},
        {"en-US, pl-PL", nullptr},
        {"\"xx\\n[Fatal] forged\"", nullptr},
    };
    for (const auto& c : cases) {
        QSettings& stored = settingsWith(std::string("language=") + c.stored + "\n");
        capture.clear();
        const auto read = orv::launcher::readPersistedLanguage(stored);
        EXPECT_EQ(read ? language::toCode(*read) : "<none>", c.expected ? c.expected : "<none>") << c.stored;
        if (c.expected == nullptr) {
            ASSERT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_ERROR).size(), 1u) << capture.dump();
            // rfind() with position 0 looks at the start of the line only, so this is a test for
            // the prefix. The wording after it is left open.
            EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_ERROR)[0].rfind(
                          "Failed to parse persisted language. Error: ", 0),
                      0u);
            EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_ERROR)[0].find('\n'), std::string::npos);
        }
    }
}

TEST_F(LauncherSettingsTest, TheLanguageChoiceReadsAndStoresThroughTheSettings)
{
    QSettings& launcherIni = settingsWith("");
    // The reader and writer in persisted work on launcherIni, so the settings must not be reopened
    // while it is in use.
    const auto persisted = orv::launcher::persistedLanguage(launcherIni);
    // Nothing is stored yet, so the game's Polish is taken and written to the file, which the next
    // check reads.
    EXPECT_EQ(orv::launcher::chooseLauncherLanguage(persisted, orv::launcher::OptionalLanguage(Language::Polish),
                                                    holvex::fundamentals::EpicPlatform),
              Language::Polish);
    EXPECT_EQ(fileText(), "[General]\nlanguage=pl-PL\n");

    // Once stored, the stored language wins over the game's.
    EXPECT_EQ(orv::launcher::chooseLauncherLanguage(persisted, orv::launcher::OptionalLanguage(Language::German),
                                                    holvex::fundamentals::EpicPlatform),
              Language::Polish);
    EXPECT_EQ(fileText(), "[General]\nlanguage=pl-PL\n");
}

TEST_F(LauncherSettingsTest, TheLastKnownUserIsReadWhenItIsAnUnsignedNumber)
{
    // The range ends at the largest unsigned 64-bit number; one more is refused rather than cut
    // off. A missing key and an unusable value give the same result and the same log line.
    const struct {
        const char* stored; // nullptr: no key
        bool present;
        unsigned long long user;
    } cases[] = {
        {nullptr, false, 0},
        {"123", true, 123},
        {"18446744073709551615", true, 18446744073709551615ULL},
        {"18446744073709551616", false, 0},
        {"-1", false, 0},
        {"user", false, 0},
    };
    for (const auto& c : cases) {
        QSettings& launcherIni = settingsWith(c.stored ? std::string("lastKnownUserId=") + c.stored + "\n" : "");
        capture.clear();
        const auto user = orv::launcher::readLastKnownUserId(launcherIni);
        // This has to be an ASSERT: it ends the test before an empty result could be dereferenced
        // below.
        ASSERT_EQ(user.hasValue(), c.present) << (c.stored ? c.stored : "<none>");
        if (c.present) {
            EXPECT_EQ(*user, c.user);
            EXPECT_EQ(lines(), (std::vector<std::string>{"I: Read user ID '" + std::string(c.stored)
                                                         + "' from the settings file."}));
        } else {
            EXPECT_EQ(lines(), (std::vector<std::string>{"I: No user ID in the settings file."}));
        }
    }
}

TEST_F(LauncherSettingsTest, TheInstanceIdIsRepairedOnceThroughTheSameSettings)
{
    // The comma makes QSettings read the value as a list of two texts, which does not count as an
    // ID.
    QSettings& launcherIni = settingsWith("instanceId=first, second\n");
    const std::string created = orv::launcher::readInstanceId(launcherIni);
    EXPECT_EQ(created.size(), 36u);
    // Getting the same ID from a reopened file shows that the first read also stored what it
    // created. Otherwise each start would produce another one.
    EXPECT_EQ(orv::launcher::readInstanceId(reopen()), created);
    EXPECT_EQ(fileText(), "[General]\ninstanceId=" + created + "\n");
}

} // namespace
