#pragma once
// Start, shutdown and callback pumping of the Steam API, and the registration of callback objects.
//
// On this host the API runs only when the environment says a Steam client is present ("SteamEnv"
// set to "1"). Everything is main-thread only, as the callers use it.

#include <cstdint>

namespace steamlayer {

/// The user handle the accessors pass to the interface lookup; 0 while the API does not run.
using HSteamUser = std::int32_t;

/// What a registered callback object receives: one payload type per callback id.
class CallbackBase {
public:
    CallbackBase() = default;
    CallbackBase(const CallbackBase&) = delete;
    CallbackBase& operator=(const CallbackBase&) = delete;
    virtual ~CallbackBase() = default;

    /// Called inside SteamAPI_RunCallbacks with a payload of the registered id's type.
    virtual void run(void* payload) = 0;

    bool isRegistered() const noexcept { return registeredId_ != 0; }
    int registeredId() const noexcept { return registeredId_; }

private:
    friend void SteamAPI_RegisterCallback(CallbackBase* callback, int callbackId);
    friend void SteamAPI_UnregisterCallback(CallbackBase* callback);
    int registeredId_ = 0;
};

/// A callback object that calls a member function of its owner, and unregisters itself when it
/// goes away while registered (so an owner whose construction fails leaves nothing behind).
template <typename Owner, typename Payload>
class MemberCallback final : public CallbackBase {
public:
    using Handler = void (Owner::*)(Payload*);

    MemberCallback(Owner* owner, Handler handler) : owner_(owner), handler_(handler) {}
    ~MemberCallback() override;

    void run(void* payload) override { (owner_->*handler_)(static_cast<Payload*>(payload)); }

private:
    Owner* owner_;
    Handler handler_;
};

/// Starts the API: true when a client is present. Starting a running API again answers true.
bool SteamAPI_Init();
/// Stops the API: the interfaces become unavailable and callbacks stop being delivered.
void SteamAPI_Shutdown();
/// Delivers every callback that arrived since the last run to the objects registered for its id,
/// in the order of registration. Does nothing while the API does not run.
void SteamAPI_RunCallbacks();
/// Registers the object for callbacks of the id; an object registered already moves to the new id.
void SteamAPI_RegisterCallback(CallbackBase* callback, int callbackId);
/// Removes the object; one that is not registered is ignored.
void SteamAPI_UnregisterCallback(CallbackBase* callback);

/// The user of the running API, 0 when it does not run.
HSteamUser SteamAPI_GetHSteamUser();
/// The interface of the given version for the user, or null when the API does not run, the user
/// is not the running one or the version is unknown.
void* SteamInternal_FindOrCreateUserInterface(HSteamUser user, const char* version);

template <typename Owner, typename Payload>
MemberCallback<Owner, Payload>::~MemberCallback()
{
    if (isRegistered()) {
        SteamAPI_UnregisterCallback(this);
    }
}

} // namespace steamlayer
