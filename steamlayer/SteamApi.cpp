/*
 * Stands in for a Steam client inside the process, driven by environment variables and by the test
 * controls at the end. Nearly all state sits in one ClientState: starting and stopping flip its
 * running flag, and queued text dismissals wait there until SteamAPI_RunCallbacks hands them to
 * the registered objects. SteamUtils reaches the interface through a cached context, which is
 * looked up again whenever the generation number has moved on. Code that changes what the lookup
 * answers must therefore advance the generation, or callers keep a stale pointer.
 */
#include "steamlayer/SteamApi.h"
#include "steamlayer/SteamTestControls.h"
#include "steamlayer/SteamUtils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace steamlayer {

namespace {

// Must differ from 0, which SteamAPI_GetHSteamUser answers while the API does not run.
constexpr HSteamUser runningUser = 1;

bool environmentSays(const char* variable)
{
    // Only the exact text "1" counts; an unset variable, an empty one or "true" all answer false.
    const char* value = std::getenv(variable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

struct QueuedDismissal {
    bool submitted;
    // Used only when submitted is true; the text of a cancelled dismissal is dropped at delivery.
    std::string text;
};

/// Everything the client would hold. Main thread only, like the API it stands for.
struct ClientState {
    bool running = false;
    std::uint64_t generation = 1;
    // Not owned, in order of registration. An object must be unregistered before it is destroyed,
    // as MemberCallback does in its destructor.
    std::vector<CallbackBase*> registered;
    std::deque<QueuedDismissal> dismissals;
    std::string enteredText;
    // Tells a submitted empty text from no text at all: both have length 0, but only the former
    // can be read successfully.
    bool hasEnteredText = false;

    bool utilitiesWithheld = false;
    bool showResult = true;
    bool failTextReads = false;
    std::vector<test_controls::GamepadTextRequest> requests;
    int initCalls = 0;
    int shutdownCalls = 0;
};

ClientState& state()
{
    // Created on first use, so objects registered during static initialisation find it ready.
    static ClientState instance;
    return instance;
}

class HostSteamUtils final : public ISteamUtils {
public:
    bool ShowGamepadTextInput(GamepadTextInputMode inputMode, GamepadTextInputLineMode lineMode,
                              const char* description, std::uint32_t maxCharacters,
                              const char* existingText) override
    {
        // Null texts are recorded as empty ones, since a std::string cannot be built from null.
        // The request is recorded even when the answer is set to false.
        state().requests.push_back({inputMode, lineMode, description != nullptr ? description : "", maxCharacters,
                                    existingText != nullptr ? existingText : ""});
        return state().showResult;
    }

    std::uint32_t GetEnteredGamepadTextLength() override
    {
        return state().hasEnteredText ? static_cast<std::uint32_t>(state().enteredText.size()) : 0;
    }

    bool GetEnteredGamepadTextInput(char* text, std::uint32_t bufferSize) override
    {
        const ClientState& client = state();
        // The buffer needs room for the characters alone, as no terminator is written: "abc" fits
        // a size of 3 and fails with 2. A null buffer is accepted only when there is nothing to
        // copy.
        if (client.failTextReads || !client.hasEnteredText || (text == nullptr && !client.enteredText.empty())
            || bufferSize < client.enteredText.size()) {
            return false;
        }
        std::copy(client.enteredText.begin(), client.enteredText.end(), text);
        return true;
    }

    bool IsSteamRunningOnSteamDeck() override { return environmentSays("SteamDeck"); }
};

HostSteamUtils& hostUtils()
{
    static HostSteamUtils instance;
    return instance;
}

// Any change of what the lookup answers makes the accessors look again.
void invalidateContext()
{
    ++state().generation;
}

} // namespace

bool SteamAPI_Init()
{
    ClientState& client = state();
    // Counts calls, not successful starts, so failed and repeated ones are included.
    ++client.initCalls;
    // The environment matters only for starting; clearing the variable later does not stop a
    // running API.
    if (!client.running && environmentSays("SteamEnv")) {
        client.running = true;
        invalidateContext();
    }
    return client.running;
}

void SteamAPI_Shutdown()
{
    ClientState& client = state();
    ++client.shutdownCalls;
    // Registrations and queued dismissals survive a stop and are served after the next start.
    // Stopping twice raises the call count but leaves the generation alone.
    if (client.running) {
        client.running = false;
        invalidateContext();
    }
}

void SteamAPI_RunCallbacks()
{
    ClientState& client = state();
    if (!client.running) {
        return;
    }
    // Only what arrived before this run is delivered; handlers may queue, register or unregister.
    std::deque<QueuedDismissal> arrived;
    // Taking the whole queue leaves an empty one behind, so a dismissal queued by a handler waits
    // for the next run and cannot keep this loop going.
    arrived.swap(client.dismissals);
    for (QueuedDismissal& dismissal : arrived) {
        // The text is stored before any handler runs, so handlers can fetch it. A cancelled
        // dismissal leaves the previously entered text in place.
        if (dismissal.submitted) {
            client.enteredText = std::move(dismissal.text);
            client.hasEnteredText = true;
        }
        // Handlers may change the registered list, which would invalidate iterators into it, so
        // the loop walks a copy. An object added by a handler first takes part in the next
        // dismissal.
        const std::vector<CallbackBase*> receivers = client.registered;
        for (CallbackBase* receiver : receivers) {
            // Must come before the receiver is touched: if the handler of A destroys B, the copy
            // still holds B's pointer, and only this search keeps it from being used.
            const bool stillRegistered =
                std::find(client.registered.begin(), client.registered.end(), receiver) != client.registered.end();
            if (!stillRegistered || receiver->registeredId() != GamepadTextInputDismissed_t::callbackId) {
                continue;
            }
            // Built anew for each receiver, because a handler gets a writable pointer and could
            // alter what the next one sees.
            GamepadTextInputDismissed_t payload;
            payload.submitted = dismissal.submitted;
            payload.submittedTextLength =
                dismissal.submitted ? static_cast<std::uint32_t>(client.enteredText.size()) : 0;
            receiver->run(&payload);
        }
    }
}

void SteamAPI_RegisterCallback(CallbackBase* callback, int callbackId)
{
    // Id 0 marks an object as not registered, so it cannot serve as a callback id.
    if (callback == nullptr || callbackId == 0) {
        return;
    }
    std::vector<CallbackBase*>& registered = state().registered;
    // An object that is already listed keeps its place in the delivery order, and only its id
    // changes.
    if (std::find(registered.begin(), registered.end(), callback) == registered.end()) {
        registered.push_back(callback);
    }
    callback->registeredId_ = callbackId;
}

void SteamAPI_UnregisterCallback(CallbackBase* callback)
{
    if (callback == nullptr) {
        return;
    }
    std::vector<CallbackBase*>& registered = state().registered;
    registered.erase(std::remove(registered.begin(), registered.end(), callback), registered.end());
    callback->registeredId_ = 0;
}

HSteamUser SteamAPI_GetHSteamUser()
{
    return state().running ? runningUser : 0;
}

void* SteamInternal_FindOrCreateUserInterface(HSteamUser user, const char* version)
{
    const ClientState& client = state();
    if (!client.running || user != runningUser || version == nullptr || client.utilitiesWithheld) {
        return nullptr;
    }
    if (std::strcmp(version, steamUtilsVersion) == 0) {
        // Converted to the interface type before it becomes void*, because
        // SteamInternal_ContextInit casts it back to exactly that type.
        return static_cast<ISteamUtils*>(&hostUtils());
    }
    return nullptr;
}

const SteamContext& SteamInternal_ContextInit()
{
    static SteamContext context;
    // A null answer is cached too, so a failed lookup is not repeated until the generation
    // changes.
    if (context.generation != state().generation) {
        context.utils = static_cast<ISteamUtils*>(
            SteamInternal_FindOrCreateUserInterface(SteamAPI_GetHSteamUser(), steamUtilsVersion));
        context.generation = state().generation;
    }
    return context;
}

ISteamUtils* SteamUtils()
{
    return SteamInternal_ContextInit().utils;
}

namespace test_controls {

void reset()
{
    ClientState& client = state();
    // The callback objects outlive a reset and still carry their ids, so they stay listed;
    // everything else returns to its defaults, including the running flag.
    std::vector<CallbackBase*> registered = std::move(client.registered);
    const std::uint64_t generation = client.generation;
    client = ClientState{};
    client.registered = std::move(registered);
    // Continues from the old number. Starting over at 1 could match the number in the cached
    // context and keep its old pointer in use.
    client.generation = generation + 1;
}

void withholdUtilities(bool withheld)
{
    state().utilitiesWithheld = withheld;
    // Without this the cached context would go on answering as before the switch.
    invalidateContext();
}

void setShowGamepadTextInputResult(bool result)
{
    state().showResult = result;
}

void failEnteredTextReads(bool fail)
{
    state().failTextReads = fail;
}

void queueGamepadTextDismissal(bool submitted, const std::string& text)
{
    // Nothing is delivered here; handlers run at the next SteamAPI_RunCallbacks while the API
    // runs.
    state().dismissals.push_back({submitted, text});
}

std::vector<GamepadTextRequest> gamepadTextRequests()
{
    // Returned as a copy, which stays valid after a reset or further requests.
    return state().requests;
}

int initCalls()
{
    return state().initCalls;
}

int shutdownCalls()
{
    return state().shutdownCalls;
}

int registeredCallbacks(int callbackId)
{
    const std::vector<CallbackBase*>& registered = state().registered;
    return static_cast<int>(std::count_if(registered.begin(), registered.end(),
                                          [callbackId](const CallbackBase* callback) {
                                              return callback->registeredId() == callbackId;
                                          }));
}

} // namespace test_controls

} // namespace steamlayer
