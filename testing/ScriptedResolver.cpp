// Kept out of the unity units (testing/CMakeLists.txt): only programs that use a script carry the
// lookup function below, which takes the place of the C library's.
#include "testing/ScriptedResolver.h"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace testing_support {

namespace {

struct Script {
    bool stalls = false;
    std::chrono::milliseconds pause{0};
    std::vector<std::string> addresses;
    int lookups = 0;
};

struct ResolverState {
    std::mutex mutex;
    std::condition_variable ended;
    bool active = false;
    /// Counts scripts, so that a lookup stalled by one script is not held by the next.
    unsigned generation = 0;
    std::map<std::string, Script> names;
};

ResolverState& state()
{
    static ResolverState* const shared = new ResolverState; // lookups may outlive static destruction
    return *shared;
}

using LookupFunction = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

LookupFunction systemLookup()
{
    static const auto function = reinterpret_cast<LookupFunction>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return function;
}

/// The addresses as one list the C library's freeaddrinfo releases: each numeric address looked up
/// by the system's function, the lists joined in order.
int listOf(const std::vector<std::string>& addresses, const char* service, const struct addrinfo* hints,
           struct addrinfo** result)
{
    struct addrinfo numeric {};
    numeric.ai_flags = AI_NUMERICHOST | (hints != nullptr ? (hints->ai_flags & AI_CANONNAME) : 0);
    numeric.ai_socktype = hints != nullptr ? hints->ai_socktype : 0;
    numeric.ai_protocol = hints != nullptr ? hints->ai_protocol : 0;
    struct addrinfo* head = nullptr;
    struct addrinfo** tail = &head;
    for (const std::string& address : addresses) {
        struct addrinfo* part = nullptr;
        const int failed = systemLookup()(address.c_str(), service, &numeric, &part);
        if (failed != 0) {
            if (head != nullptr) {
                freeaddrinfo(head);
            }
            return failed;
        }
        *tail = part;
        while (*tail != nullptr) {
            tail = &(*tail)->ai_next;
        }
    }
    *result = head;
    return head == nullptr ? EAI_NONAME : 0;
}

} // namespace

ScriptedResolver::ScriptedResolver()
{
    const std::lock_guard lock(state().mutex);
    if (state().active) {
        throw std::logic_error("Only one resolver script may live at a time.");
    }
    state().active = true;
    ++state().generation;
}

ScriptedResolver::~ScriptedResolver()
{
    {
        const std::lock_guard lock(state().mutex);
        state().active = false;
        state().names.clear();
    }
    state().ended.notify_all();
}

void ScriptedResolver::stall(const std::string& name)
{
    const std::lock_guard lock(state().mutex);
    state().names[name].stalls = true;
}

void ScriptedResolver::resolve(const std::string& name, std::vector<std::string> addresses)
{
    const std::lock_guard lock(state().mutex);
    state().names[name].addresses = std::move(addresses);
}

void ScriptedResolver::resolveAfter(const std::string& name, std::chrono::milliseconds pause,
                                    std::vector<std::string> addresses)
{
    const std::lock_guard lock(state().mutex);
    state().names[name].pause = pause;
    state().names[name].addresses = std::move(addresses);
}

int ScriptedResolver::lookups(const std::string& name) const
{
    const std::lock_guard lock(state().mutex);
    const auto found = state().names.find(name);
    return found == state().names.end() ? 0 : found->second.lookups;
}

} // namespace testing_support

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result)
{
    using testing_support::state;
    std::unique_lock lock(state().mutex);
    const auto found = node != nullptr && state().active ? state().names.find(node) : state().names.end();
    if (found == state().names.end()) {
        lock.unlock();
        return testing_support::systemLookup()(node, service, hints, result);
    }
    ++found->second.lookups;
    const unsigned generation = state().generation;
    const auto ended = [generation] { return !state().active || state().generation != generation; };
    if (found->second.stalls) {
        state().ended.wait(lock, ended);
        return EAI_AGAIN;
    }
    const std::vector<std::string> addresses = found->second.addresses;
    if (found->second.pause.count() > 0 && state().ended.wait_for(lock, found->second.pause, ended)) {
        return EAI_AGAIN;
    }
    lock.unlock();
    return testing_support::listOf(addresses, service, hints, result);
}
