#include "launcher/frontend/SteamApiUtils.h"

#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"

#include <QByteArray>

#include <vector>

namespace orv::steam_sdk {

namespace fundamentals = holvex::fundamentals;
namespace logging = holvex::logging;
using holvex::error_handling::TracedError;

fundamentals::Optional<fundamentals::ScopedAction> initialiseSteamApi()
{
    try {
        // Built before the start, so that a failed start is shut down too, as the API expects.
        fundamentals::ScopedAction shutdown("Steam API shutdown", [] { steamlayer::SteamAPI_Shutdown(); });
        if (!steamlayer::SteamAPI_Init()) {
            throw TracedError("Steam API init failure.");
        }
        logging::logDebug("Steam API init successful.");
        return fundamentals::Optional<fundamentals::ScopedAction>(std::move(shutdown));
    } catch (const TracedError& error) {
        logging::logError("{}", error.message());
        return {};
    }
}

SteamApiUtils::SteamApiUtils(QObject* parent)
    : QObject(parent), inputDismissed_(this, &SteamApiUtils::onSteamInputFinished)
{
    steamlayer::SteamAPI_RegisterCallback(&inputDismissed_, steamlayer::GamepadTextInputDismissed_t::callbackId);
    steamUtils_ = steamlayer::SteamUtils();
    if (steamUtils_ == nullptr) {
        // inputDismissed_ unregisters itself as the object unwinds.
        throw TracedError("SteamUtils() returned null.");
    }
    logging::logDebug("SteamUtils() call successful.");
}

// inputDismissed_ unregisters itself.
SteamApiUtils::~SteamApiUtils() = default;

bool SteamApiUtils::isRunningOnSteamDeck() const
{
    return steamUtils_->IsSteamRunningOnSteamDeck();
}

void SteamApiUtils::onVirtualKeyboardRequested(QString fieldName, uint32_t maxLength, bool isPassword)
{
    const QByteArray description = fieldName.toUtf8();
    const bool shown = steamUtils_->ShowGamepadTextInput(
        isPassword ? steamlayer::GamepadTextInputMode::Password : steamlayer::GamepadTextInputMode::Normal,
        steamlayer::GamepadTextInputLineMode::SingleLine, description.constData(), maxLength, "");
    logging::logDebug("Steam API: ShowGamepadTextInput returned '{}'", shown);
}

void SteamApiUtils::onSteamInputFinished(steamlayer::GamepadTextInputDismissed_t* result)
{
    logging::logDebug("Steam API: input finished.");
    if (!result->submitted) {
        logging::logDebug("Steam API: user dismissed text input.");
        emit enteredGamepadText({});
        return;
    }
    const std::uint32_t length = steamUtils_->GetEnteredGamepadTextLength();
    std::vector<char> buffer(length, '\0');
    if (!steamUtils_->GetEnteredGamepadTextInput(buffer.data(), length)) {
        logging::logError("Failed to get user input from Steam API.");
        emit enteredGamepadText({});
        return;
    }
    std::string text(buffer.begin(), buffer.end());
    text.erase(text.find_last_not_of('\0') + 1);
    logging::logDebug("Steam API: successfully retrieved user input from the virtual keyboard.");
    emit enteredGamepadText(fundamentals::Optional<std::string>(std::move(text)));
}

} // namespace orv::steam_sdk
