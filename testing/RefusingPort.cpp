#include "testing/RefusingPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace testing_support {

RefusingPort::RefusingPort(const std::string& address, std::uint16_t port, Sharing sharing)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* const ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* const ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &ipv4->sin_addr) == 1) {
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        length = sizeof *ipv4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        length = sizeof *ipv6;
    } else {
        throw std::system_error(EINVAL, std::generic_category(), "not an address: " + address);
    }
    socket_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Bound to port 0 the kernel picks a port that no other socket holds there, and gives it to no
    // socket that asks for any port while it is held; never listened on.
    if (socket_ < 0
        || (storage.ss_family == AF_INET6 && ::setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        || (sharing == Sharing::WithOwnServer && ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        || ::bind(socket_, reinterpret_cast<sockaddr*>(&storage), length) != 0
        || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        const int error = errno;
        if (socket_ >= 0) {
            ::close(socket_);
        }
        throw std::system_error(error, std::generic_category(), "the port of " + address + " could not be held");
    }
    port_ = ntohs(storage.ss_family == AF_INET ? ipv4->sin_port : ipv6->sin6_port);
}

RefusingPort::~RefusingPort()
{
    ::close(socket_);
}

} // namespace testing_support
