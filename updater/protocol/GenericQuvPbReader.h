#pragma once
// Reads packets from a service connection. A packet is a two-byte big-endian header length N, a
// serialised Header of N bytes and a body of the header's size in bytes; packets follow each other
// with nothing between them.

#include "foundation/time/Clock.h"
#include "updater/protocol/proto/quv_pb.pb.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace Poco::Net {
class StreamSocket;
}

namespace holvex::service_message_interchange::internals {

enum class ReadStatus : int {
    /// A whole packet was handed out.
    Packet = 0,
    /// More bytes are needed; nothing was handed out.
    Incomplete = 1,
    /// A time-out or another failure while receiving.
    Failed = 2,
    /// The bytes at the front are no packet (no header, or a body beyond the limit); every byte
    /// received was dropped and the connection cannot be read on.
    ParseError = 3,
    /// The peer closed the connection, or the socket reported a network or argument error.
    Disconnected = 4,
};

/// One per connection; borrows the socket, which must outlive the reader.
class GenericQuvPbReader {
public:
    static constexpr std::size_t receiveBufferSize = 65536;
    /// The largest body a header may announce; a larger one is refused before any of it is kept.
    static constexpr std::uint32_t maxBodySize = 16u * 1024u * 1024u;
    /// Longer receive time-outs are cut to this (a day), so that deadlines stay within the clock.
    static constexpr std::int64_t maxReceiveTimeoutSeconds = 24 * 60 * 60;

    /// Switches the socket to TCP no-delay and keep-alive. The clock measures how long a packet has
    /// been arriving; it must outlive the reader.
    explicit GenericQuvPbReader(Poco::Net::StreamSocket& socket,
                                const fundamentals::SimpleClock& clock = fundamentals::steadyClock());

    /// Hands out the next packet: first from bytes received earlier, else after one receive of at
    /// most receiveBufferSize bytes that waits at most the time-out. A call that times out (status
    /// Failed) keeps what arrived of the packet for the next call. Bytes that arrive more than the
    /// time-out after the packet's first ones and still leave it incomplete drop the packet and end
    /// the stream (status Disconnected), so a peer that trickles bytes cannot hold the reader. The
    /// header and the body change only with status Packet. Never throws.
    ReadStatus readWholePacket(quv::protocols::pb::Header& header, std::vector<std::uint8_t>& body,
                               std::int64_t receiveTimeoutSeconds);
    /// As above with a time-out finer than a second (cut to 0 .. maxReceiveTimeoutSeconds).
    ReadStatus readWholePacket(quv::protocols::pb::Header& header, std::vector<std::uint8_t>& body,
                               std::chrono::milliseconds receiveTimeout);

    /// Cuts the packet at the front of the received bytes, if it is whole (Packet, Incomplete or
    /// ParseError).
    ReadStatus extractPacket(quv::protocols::pb::Header& header, std::vector<std::uint8_t>& body);

    /// The bytes received and not yet handed out.
    std::size_t pendingBytes() const noexcept { return accumulated_.size(); }

private:
    ReadStatus receiveAndExtract(quv::protocols::pb::Header& header, std::vector<std::uint8_t>& body,
                                 std::chrono::steady_clock::duration timeout);
    void restartDeadlineWhilePending(std::chrono::steady_clock::duration timeout);
    void dropPending();

    Poco::Net::StreamSocket& socket_;
    const fundamentals::SimpleClock& clock_;
    std::vector<std::uint8_t> receiveBuffer_;
    std::vector<std::uint8_t> accumulated_;
    /// After this, bytes that leave the pending packet incomplete end the stream; meaningful while
    /// bytes are pending.
    fundamentals::SimpleClock::time_point packetDeadline_{};
};

} // namespace holvex::service_message_interchange::internals
