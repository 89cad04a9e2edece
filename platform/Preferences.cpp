/*
 * Turns stored preferences into the answers the programs use. The constructor ties each cached
 * value to a key in a per-user or machine-wide file; a getter then locks the mutex of that group,
 * reads through the cache and falls back to a default when nothing is stored. Removal goes to the
 * store first and the cache second, so a failed removal leaves the cached value in place. The HTTP
 * traffic question at the end is separate: it looks only at the environment settings.
 */
#include "platform/Preferences.h"

#include "foundation/windows/KnownFolders.h"
#include "logging/LogTemplate.h"
#include "environment/EnvironmentSettings.h"

#include <Poco/Message.h>

#include <array>
#include <exception>
#include <memory>
#include <unordered_map>

namespace holvex::preferences {

namespace {

using fundamentals::language::QuvLanguage;

template <typename T>
std::unique_ptr<IPreference<T>> userFile()
{
    return std::make_unique<PreferenceFile<T, LocalStoragePolicy>>();
}

template <typename T>
std::unique_ptr<IPreference<T>> machineFile()
{
    return std::make_unique<PreferenceFile<T, SystemStoragePolicy>>();
}

/// The languages a user may have, in the order they are tested.
constexpr std::array<QuvLanguage, 14> supportedLanguages{
    QuvLanguage::English,          QuvLanguage::French,
    QuvLanguage::German,           QuvLanguage::Russian,
    QuvLanguage::ChineseSimplified, QuvLanguage::Polish,
    QuvLanguage::Spanish,          QuvLanguage::LatinAmericanSpanish,
    QuvLanguage::Portuguese,       QuvLanguage::PortugueseBrazilian,
    QuvLanguage::Italian,          QuvLanguage::Japanese,
    QuvLanguage::Korean,           QuvLanguage::ChineseTraditional,
};

/// Runs one step of the credentials' removal; its failure is logged and does not stop the others.
template <typename Step>
void removalStep(Step&& step)
{
    try {
        step();
    } catch (const std::exception& exception) {
        logging::logError("Failed to remove user credentials. {}", logging::outsideText(exception.what()));
    }
}

} // namespace

// The strings are the keys under which the values are looked up, so changing one makes an already
// stored value unreachable.
Preferences::Preferences()
    : disallowProblemReports_(userFile<bool>(), "disallowProblemReports"),
      language_(userFile<std::string>(), "language"),
      userId_(userFile<std::string>(), "userId"),
      username_(userFile<std::string>(), "username"),
      email_(userFile<std::string>(), "email"),
      campaignParamsForLogIn_(userFile<std::string>(), "campaignParamsForLogIn"),
      previewBuildsEnabled_(machineFile<bool>(), "previewBuildsEnabled"),
      libraryPath_(machineFile<std::string>(), "libraryPath"),
      storagePath_(machineFile<std::string>(), "storagePath")
{
}

std::string Preferences::libraryPath()
{
    std::lock_guard<std::mutex> lock(machineFileMutex_);
    // The default folder is an argument, so it is worked out on every call, with the mutex held,
    // even when a path is stored.
    return libraryPath_.valueOr(file_system::defaultLibraryFolder());
}

std::string Preferences::storagePath()
{
    std::lock_guard<std::mutex> lock(machineFileMutex_);
    return storagePath_.valueOr(file_system::defaultStorageFolder());
}

bool Preferences::disallowProblemReports()
{
    std::lock_guard<std::mutex> lock(userFileMutex_);
    return disallowProblemReports_.valueOr(false);
}

QuvLanguage Preferences::language()
{
    std::string code;
    {
        // Only the cached read needs the mutex; the copied text lets the code lookup, which may
        // throw, run without it.
        std::lock_guard<std::mutex> lock(userFileMutex_);
        code = language_.valueOr(std::string());
    }
    if (code.empty()) {
        return QuvLanguage::English;
    }
    const QuvLanguage language = fundamentals::language::fromCode(code);
    // A code can be known to the language table and still not be supported here; such a language
    // is answered as English.
    for (const QuvLanguage supported : supportedLanguages) {
        if (language == supported) {
            return language;
        }
    }
    return QuvLanguage::English;
}

std::string Preferences::updateChannel()
{
    bool previewBuilds = false;
    {
        // The legacy value's cache is guarded with the machine-wide value it stands in for.
        std::lock_guard<std::mutex> lock(machineFileMutex_);
        // An absent value and a stored false look the same here, so a machine-wide false does not
        // switch preview builds off: with false in the file and 1 in the registry the result is
        // true.
        previewBuilds = previewBuildsEnabled_.valueOr(false);
        if (!previewBuilds) {
            // Only a successful read fills the optional. While it is empty, the registry is asked
            // again on each call that gets this far, and the answer stays false.
            if (!legacyPreviewBuildsEnabled_) {
                unsigned value = 0;
                if (legacyPreviewStore_.read("previewBuildsEnabled", value)) {
                    legacyPreviewBuildsEnabled_ = value != 0;
                }
            }
            previewBuilds = legacyPreviewBuildsEnabled_ && *legacyPreviewBuildsEnabled_;
        }
    }
    const auto& settings = environment::EnvironmentSettings::instance();
    if (settings.updateChannel) {
        return *settings.updateChannel;
    }
    return previewBuilds ? "preview" : "master";
}

void Preferences::removeUserCredentials()
{
    std::lock_guard<std::mutex> userFileLock(userFileMutex_);
    std::lock_guard<std::mutex> registryLock(registryMutex_);
    PreferenceImpl<std::string, legacy::UserStoragePolicy> legacyStore;
    for (CachedPreference<std::string>* member : {&userId_, &username_}) {
        removalStep([&] {
            // Removing a missing value would throw and be logged as a failure, so presence is
            // tested first.
            if (member->store().exists(member->key())) {
                member->store().remove(member->key());
                member->clear();
            }
        });
        removalStep([&] {
            if (legacyStore.exists(member->key())) {
                legacyStore.remove(member->key());
            }
        });
    }
    removalStep([&] {
        if (email_.store().exists(email_.key())) {
            email_.store().remove(email_.key());
            email_.clear();
        }
    });
}

void Preferences::setCampaignParamsForLogIn(const fundamentals::Optional<std::string>& params)
{
    std::lock_guard<std::mutex> lock(userFileMutex_);
    if (params && !params->empty()) {
        campaignParamsForLogIn_.write(*params);
        return;
    }
    campaignParamsForLogIn_.store().remove(campaignParamsForLogIn_.key());
    campaignParamsForLogIn_.clear();
}

} // namespace holvex::preferences

namespace holvex::environment {

bool isHttpTrafficLoggingEnabled()
{
    static const std::unordered_map<std::string, int> levels = [] {
        std::unordered_map<std::string, int> channels;
        for (const auto& channel : EnvironmentSettings::instance().loggingChannels) {
            channels.emplace(channel.name, channel.level);
        }
        return channels;
    }();
    const auto traffic = levels.find("HttpTraffic");
    // Poco's levels grow with detail: notice is 5 and information is 6, so a level of 6 answers
    // true, while 5 or a missing channel answers false.
    return traffic != levels.end() && traffic->second > Poco::Message::PRIO_NOTICE;
}

} // namespace holvex::environment
