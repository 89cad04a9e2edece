#pragma once
// Controls with which tests play the Steam client: what it answers, what the user does with the
// text input, and what the launcher asked of it.

#include "steamlayer/SteamUtils.h"

#include <cstdint>
#include <string>
#include <vector>

namespace steamlayer::test_controls {

/// One call of ShowGamepadTextInput as the client received it.
struct GamepadTextRequest {
    GamepadTextInputMode inputMode;
    GamepadTextInputLineMode lineMode;
    std::string description;
    std::uint32_t maxCharacters;
    std::string existingText;
};

/// Stops the API and forgets every control, queued callback, request and count. Registered
/// callback objects stay registered (their owners unregister them).
void reset();

/// The utilities lookup answers null while withheld, as when the client refuses the interface.
void withholdUtilities(bool withheld);
/// What ShowGamepadTextInput answers (true unless set).
void setShowGamepadTextInputResult(bool result);
/// GetEnteredGamepadTextInput fails while set, as when the client loses the text.
void failEnteredTextReads(bool fail);

/// Queues a dismissal of the text input for the next SteamAPI_RunCallbacks; a submitted text (its
/// bytes exactly, zero bytes included) becomes the entered text when the callback is delivered.
void queueGamepadTextDismissal(bool submitted, const std::string& text = {});

std::vector<GamepadTextRequest> gamepadTextRequests();
int initCalls();
int shutdownCalls();
/// How many objects are registered for the callback id.
int registeredCallbacks(int callbackId);

} // namespace steamlayer::test_controls
