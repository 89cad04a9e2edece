#pragma once
// The process-wide store of the preferences that both programs share with the desktop client:
// values of the per-user and machine-wide preference files and of the legacy registry keys.
//
// Getters read a value once and answer it from memory for the rest of the run (an absent value is
// not remembered, so it is read again next time); values changed by another program afterwards are
// not seen. Members form groups, each guarded by its own mutex: the per-user file, the registry,
// the self-update file and the machine-wide file. removeUserCredentials is the only operation that
// holds two (per-user, then registry).

#include "foundation/windows/Language.h"
#include "foundation/Optional.h"
#include "platform/CachedPreference.h"
#include "platform/PreferenceFiles.h"
#include "platform/PreferencesInterface.h"
#include "platform/RegistryPreferences.h"
#include "platform/SelfUpdatePreferences.h"
#include "platform/Singleton.h"

#include <mutex>
#include <string>

namespace holvex::preferences {

class Preferences : public PreferencesInterface, public fundamentals::Singleton<Preferences, std::mutex> {
public:
    /// Every cache empty, nothing read yet. The programs use instance(); a test makes its own store
    /// to start from empty caches.
    Preferences();

    std::string libraryPath() override;
    /// The user's language: English when none is set or it is not one of the supported languages;
    /// a code the language table does not know throws UnknownLanguageError.
    fundamentals::language::QuvLanguage language() override;
    /// Stores the text (logging the change), or removes the stored value for an empty or absent
    /// text; removing a value that is not stored throws the file store's error.
    void setCampaignParamsForLogIn(const fundamentals::Optional<std::string>& params) override;

    std::string storagePath();
    bool disallowProblemReports();
    /// The environment settings' update channel when they name one; otherwise "preview" when
    /// preview builds are enabled in the machine-wide file or the legacy per-user registry, else
    /// "master".
    std::string updateChannel();
    /// Removes the user's id, name and e-mail from the per-user file and the legacy registry. Each
    /// removal stands alone: a failure is logged and the others still run.
    void removeUserCredentials();

private:
    std::mutex userFileMutex_;
    CachedPreference<bool> disallowProblemReports_;
    CachedPreference<std::string> language_;
    CachedPreference<std::string> userId_;
    CachedPreference<std::string> username_;
    CachedPreference<std::string> email_;
    CachedPreference<std::string> campaignParamsForLogIn_;

    std::mutex registryMutex_;
    PreferenceImpl<RunAtStartup, StartupStoragePolicy> runAtStartup_;

    std::mutex selfUpdateMutex_;
    PreferenceImpl<SelfUpdateMountpointSetting, SelfUpdateStoragePolicy> mountpointSetting_;
    PreferenceImpl<UpdateFiles, SelfUpdateStoragePolicy> updateFiles_;
    PreferenceImpl<UpdateSymlinks, SelfUpdateStoragePolicy> updateSymlinks_;

    std::mutex machineFileMutex_;
    CachedPreference<bool> previewBuildsEnabled_;
    CachedPreference<std::string> libraryPath_;
    CachedPreference<std::string> storagePath_;
    /// The legacy per-user "previewBuildsEnabled", once a registry read found it.
    PreferenceImpl<unsigned, legacy::UserStoragePolicy> legacyPreviewStore_;
    fundamentals::Optional<bool> legacyPreviewBuildsEnabled_;
};

} // namespace holvex::preferences

namespace holvex::environment {

/// Whether the environment settings turn the "HttpTraffic" channel on at information level or a
/// finer one (the first entry of a channel listed twice counts). Computed once per process.
bool isHttpTrafficLoggingEnabled();

} // namespace holvex::environment
