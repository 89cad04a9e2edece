#pragma once
// The utilities interface: Steam's gamepad text input and the Steam Deck query.

#include <cstdint>

namespace steamlayer {

/// The version name under which the utilities interface is looked up.
inline constexpr char steamUtilsVersion[] = "SteamUtils010";

enum class GamepadTextInputMode : std::int32_t { Normal = 0, Password = 1 };
enum class GamepadTextInputLineMode : std::int32_t { SingleLine = 0, MultipleLines = 1 };

/// Delivered when the gamepad text input closes.
struct GamepadTextInputDismissed_t {
    static constexpr int callbackId = 714;
    bool submitted = false;
    /// Length of the submitted text in bytes; the entered text is read from the interface.
    std::uint32_t submittedTextLength = 0;
};

class ISteamUtils {
public:
    /// Shows the text input; true when it is shown. Its outcome arrives as a
    /// GamepadTextInputDismissed_t callback.
    virtual bool ShowGamepadTextInput(GamepadTextInputMode inputMode, GamepadTextInputLineMode lineMode,
                                      const char* description, std::uint32_t maxCharacters,
                                      const char* existingText) = 0;
    /// Byte length of the text entered last (0 when there is none).
    virtual std::uint32_t GetEnteredGamepadTextLength() = 0;
    /// Copies the text entered last into the buffer; false when there is none or it does not fit.
    virtual bool GetEnteredGamepadTextInput(char* text, std::uint32_t bufferSize) = 0;
    virtual bool IsSteamRunningOnSteamDeck() = 0;

protected:
    ~ISteamUtils() = default;
};

/// The one context the accessors read their interfaces through: filled on first use after each
/// start or stop of the API, so the lookup happens once per start.
struct SteamContext {
    ISteamUtils* utils = nullptr;
    std::uint64_t generation = 0;
};
const SteamContext& SteamInternal_ContextInit();

/// The utilities interface of the running API, or null.
ISteamUtils* SteamUtils();

} // namespace steamlayer
