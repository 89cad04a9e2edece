// Kept out of the unity units (testing/CMakeLists.txt): only programs that use a script carry the
// connect function below, which takes the place of the C library's.
#include "testing/UnansweredConnects.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>
#include <set>
#include <stdexcept>

namespace testing_support {

namespace {

struct ScriptState {
    std::mutex mutex;
    bool active = false;
    std::set<std::string> addresses;
    int connects = 0;
};

ScriptState& state()
{
    static ScriptState* const shared = new ScriptState; // connects may outlive static destruction
    return *shared;
}

using ConnectFunction = int (*)(int, const struct sockaddr*, socklen_t);

ConnectFunction systemConnect()
{
    static const auto function = reinterpret_cast<ConnectFunction>(dlsym(RTLD_NEXT, "connect"));
    return function;
}

/// The numeric text of an IPv4 or IPv6 address; empty for any other family.
std::string textOf(const struct sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof(text));
    }
    return text;
}

bool scripted(const struct sockaddr* address)
{
    if (address == nullptr) {
        return false;
    }
    const std::string text = textOf(address);
    const std::lock_guard lock(state().mutex);
    if (!state().active || state().addresses.count(text) == 0) {
        return false;
    }
    ++state().connects;
    return true;
}

} // namespace

UnansweredConnects::UnansweredConnects()
{
    const std::lock_guard lock(state().mutex);
    if (state().active) {
        throw std::logic_error("Only one connect script may live at a time.");
    }
    state().active = true;
    state().connects = 0;
}

UnansweredConnects::~UnansweredConnects()
{
    const std::lock_guard lock(state().mutex);
    state().active = false;
    state().addresses.clear();
}

void UnansweredConnects::giveUpOn(const std::string& address)
{
    const std::lock_guard lock(state().mutex);
    state().addresses.insert(address);
}

int UnansweredConnects::connects() const
{
    const std::lock_guard lock(state().mutex);
    return state().connects;
}

} // namespace testing_support

extern "C" int connect(int descriptor, const struct sockaddr* address, socklen_t length)
{
    if (testing_support::scripted(address)) {
        const int synRetries = 1;
        const unsigned int userTimeout = 100; // milliseconds
        setsockopt(descriptor, IPPROTO_TCP, TCP_SYNCNT, &synRetries, sizeof(synRetries));
        setsockopt(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout));
    }
    return testing_support::systemConnect()(descriptor, address, length);
}
