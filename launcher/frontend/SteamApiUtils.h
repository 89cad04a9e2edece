#pragma once
// The running Steam API as its owner holds it, and the Steam utilities the launcher uses: the
// on-screen keyboard for text fields of the page and the Steam Deck query.

#include "foundation/Optional.h"
#include "foundation/ScopedAction.h"
#include "steamlayer/SteamApi.h"
#include "steamlayer/SteamUtils.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <string>

namespace orv::steam_sdk {

/// Starts the Steam API. Engaged while it runs: destroying the action ("Steam API shutdown") shuts
/// it down. Empty when it did not start; the failure is logged, never thrown.
holvex::fundamentals::Optional<holvex::fundamentals::ScopedAction> initialiseSteamApi();

/// Shows Steam's text input and reports what the user entered. While an instance lives it
/// receives every dismissal of the text input, during SteamAPI_RunCallbacks on the main thread.
class SteamApiUtils : public QObject {
    Q_OBJECT

public:
    /// Throws TracedError "SteamUtils() returned null." when the utilities interface is missing.
    explicit SteamApiUtils(QObject* parent);
    ~SteamApiUtils() override;

    bool isRunningOnSteamDeck() const;

public slots:
    void onVirtualKeyboardRequested(QString fieldName, uint32_t maxLength, bool isPassword);

signals:
    /// The entered text, or empty when the user dismissed the keyboard or the text was unreadable.
    void enteredGamepadText(holvex::fundamentals::Optional<std::string> value);

private:
    void onSteamInputFinished(steamlayer::GamepadTextInputDismissed_t* result);

    steamlayer::MemberCallback<SteamApiUtils, steamlayer::GamepadTextInputDismissed_t> inputDismissed_;
    steamlayer::ISteamUtils* steamUtils_ = nullptr;
};

} // namespace orv::steam_sdk
