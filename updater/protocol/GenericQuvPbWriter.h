#pragma once
// Frames and sends messages on a service connection: a request is a header (with the body's size)
// followed by its body; a reply is a header alone. Every header carries the writer's sort.

#include "foundation/Optional.h"
#include "updater/protocol/RsaKey.h"
#include "updater/protocol/proto/quv_pb.pb.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace Poco::Net {
class StreamSocket;
}

namespace holvex::service_message_interchange {

/// The packet of a header and a body: the header's length as two big-endian bytes, the serialised
/// header, the body. Throws Poco::RangeException when the header exceeds 65,535 bytes.
std::string framePacket(const quv::protocols::pb::Header& header, std::string_view body);

/// The packet of one message: a header with the sort, the type, the body's size, oseq and rseq when
/// given, the code when given, the error description when not empty, and the HMAC of the body when
/// a key is given. Throws Poco::RangeException when the body or the header does not fit a packet.
std::string buildPacket(std::uint32_t sort, const fundamentals::Optional<std::uint32_t>& oseq,
                        const fundamentals::Optional<std::uint32_t>& rseq, std::uint32_t type, std::string_view body,
                        const fundamentals::Optional<quv::protocols::pb::Header_Code>& code,
                        const std::string& errorDescription, const fundamentals::Optional<security::RsaKey>& key);

namespace internals {

/// One per connection; borrows the socket, which must outlive the writer.
class GenericQuvPbWriter {
public:
    static constexpr std::chrono::seconds defaultSendTimeout{30};

    /// A send that has not passed the whole packet to the socket within the send time-out fails.
    GenericQuvPbWriter(Poco::Net::StreamSocket& socket, std::uint32_t sort,
                       std::chrono::milliseconds sendTimeout = defaultSendTimeout);
    virtual ~GenericQuvPbWriter();
    GenericQuvPbWriter(const GenericQuvPbWriter&) = delete;
    GenericQuvPbWriter& operator=(const GenericQuvPbWriter&) = delete;

    /// Answers a request with a header of type 0 and the code, unsigned.
    virtual bool reply(const quv::protocols::pb::Header& request, quv::protocols::pb::Header_Code code,
                       const std::string& errorDescription);

    /// Frames (buildPacket) and sends one message, looping until every byte went out, and logs it.
    /// Socket failures and a packet that cannot be built propagate as Poco::Exception.
    void sendMessage(const fundamentals::Optional<std::uint32_t>& oseq, const fundamentals::Optional<std::uint32_t>& rseq,
                     std::uint32_t type, std::string_view body,
                     const fundamentals::Optional<quv::protocols::pb::Header_Code>& code,
                     const std::string& errorDescription, const fundamentals::Optional<security::RsaKey>& key);

    /// Sends a reply header without a body: the type and the code, rseq = the request's oseq when it
    /// has one, code_detail 1 for UNAVAILABLE, the error description when not empty, and the HMAC
    /// of the empty body when a key is given. False (after a logged error) when building or sending
    /// failed.
    bool sendResponse(const quv::protocols::pb::Header& request, std::uint32_t responseType,
                      quv::protocols::pb::Header_Code code, const std::string& errorDescription,
                      const fundamentals::Optional<security::RsaKey>& key);

    std::uint32_t sort() const noexcept { return sort_; }

protected:
    /// Writes the whole packet within the send time-out; the number of bytes written.
    std::size_t sendPacket(const std::string& packet);

private:
    Poco::Net::StreamSocket& socket_;
    std::uint32_t sort_;
    std::chrono::milliseconds sendTimeout_;
};

} // namespace internals

} // namespace holvex::service_message_interchange
