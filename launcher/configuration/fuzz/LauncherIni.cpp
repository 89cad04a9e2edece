// The launcher's settings file (launcher.ini) over any INI text: every reader answers without
// failing, and what the readers of a user's values give, written back by the launcher's writers,
// reads back the same.
#include "launcher/configuration/LauncherSettings.h"
#include "testing/fuzz/FuzzInput.h"

#include <QFile>
#include <QSettings>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orv::launcher;
    const QString path = QString::fromStdString(testing_support::fuzz::writeScratchFile("launcher.ini", data, size));
    QSettings settings(path, QSettings::IniFormat);
    (void)readLastUpdateCheck(settings);
    (void)readPersistedLanguage(settings);
    (void)persistedLanguage(settings);
    const auto lastUser = readLastKnownUserId(settings);
    const holvex::fundamentals::UserIdType user = lastUser.hasValue() ? lastUser.value() : 1;
    const auto editions = readLastPlayedEditions(settings, user);
    const auto mods = readGameModsEnabled(settings, user);
    const auto rewards = readLoginRewardsUnlocked(settings, user);

    const QString copyPath =
        QString::fromStdString((testing_support::fuzz::scratchFolder() / "launcher-copy.ini").string());
    QFile::remove(copyPath);
    {
        QSettings copy(copyPath, QSettings::IniFormat);
        if (lastUser.hasValue()) {
            writeLastKnownUserId(copy, user);
        }
        for (const auto& [game, edition] : editions) {
            writeLastPlayedEdition(copy, user, game, edition);
        }
        for (const auto& [game, enabled] : mods) {
            writeGameModEnabled(copy, user, game, enabled);
        }
        if (rewards.hasValue() && rewards.value()) {
            writeLoginRewardsUnlocked(copy, user);
        }
    }
    QSettings copy(copyPath, QSettings::IniFormat);
    const auto userAgain = readLastKnownUserId(copy);
    if (userAgain.hasValue() != lastUser.hasValue() || (lastUser.hasValue() && userAgain.value() != user) ||
        readLastPlayedEditions(copy, user) != editions || readGameModsEnabled(copy, user) != mods) {
        std::abort();
    }
    return 0;
}
