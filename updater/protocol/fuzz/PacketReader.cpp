// The service connection's packet reader over a real loopback connection. The input's first byte
// says how many cut points follow (two bytes each); the rest is the byte stream, sent in pieces cut
// at those points. Whatever the cuts, the reader must hand out the same packets and end the same
// way as when the whole stream arrives at once; its extraction alone must agree too.
#include "testing/ManualClock.h"
#include "testing/Polling.h"
#include "testing/fuzz/FuzzInput.h"
#include "updater/protocol/GenericQuvPbReader.h"
#include "updater/protocol/proto/quv_pb.pb.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using holvex::service_message_interchange::internals::GenericQuvPbReader;
using holvex::service_message_interchange::internals::ReadStatus;

struct Outcome {
    std::vector<std::string> packets; // each: serialised header, a separator, the body
    ReadStatus last = ReadStatus::Incomplete;
    bool operator==(const Outcome& other) const { return packets == other.packets && last == other.last; }
};

std::string packetText(const quv::protocols::pb::Header& header, const std::vector<std::uint8_t>& body)
{
    return header.SerializeAsString() + '|' + std::string(body.begin(), body.end());
}

Poco::Net::ServerSocket& listener()
{
    static Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket;
}

void waitUntilAvailable(Poco::Net::StreamSocket& socket, int bytes)
{
    if (!testing_support::pollUntil([&] { return socket.available() >= bytes; }, [] { std::this_thread::yield(); },
                                    std::chrono::seconds(5))) {
        std::abort();
    }
}

// Sends each piece, then reads what it completed; after the last piece the sender closes.
Outcome deliver(const std::vector<std::string_view>& pieces)
{
    Poco::Net::StreamSocket sender(listener().address());
    Poco::Net::StreamSocket receiving = listener().acceptConnection();
    testing_support::ManualClock clock;
    GenericQuvPbReader reader(receiving, clock);
    Outcome outcome;
    quv::protocols::pb::Header header;
    std::vector<std::uint8_t> body;
    const auto readAvailable = [&] {
        while (receiving.available() > 0 || reader.pendingBytes() > 0) {
            const ReadStatus status = receiving.available() > 0
                                          ? reader.readWholePacket(header, body, std::chrono::milliseconds(5000))
                                          : reader.extractPacket(header, body);
            if (status == ReadStatus::Packet) {
                outcome.packets.push_back(packetText(header, body));
                continue;
            }
            outcome.last = status;
            if (status != ReadStatus::Incomplete || receiving.available() == 0) {
                return status;
            }
        }
        return ReadStatus::Incomplete;
    };
    for (const std::string_view piece : pieces) {
        if (piece.empty()) {
            continue;
        }
        sender.sendBytes(piece.data(), static_cast<int>(piece.size()));
        waitUntilAvailable(receiving, static_cast<int>(piece.size()));
        if (readAvailable() != ReadStatus::Incomplete) {
            return outcome; // a parse error ends the connection
        }
    }
    sender.shutdownSend();
    for (int calls = 0; calls < 1000; ++calls) {
        const ReadStatus status = reader.readWholePacket(header, body, std::chrono::milliseconds(5000));
        if (status != ReadStatus::Packet) {
            outcome.last = status;
            // Nothing is left to complete a pending packet: the closed connection is all that remains.
            if (status != ReadStatus::Disconnected) {
                std::abort();
            }
            return outcome;
        }
        outcome.packets.push_back(packetText(header, body));
    }
    std::abort(); // more packets than the bytes can hold
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t cutCount = std::min<std::size_t>(data[0] % 8, (size - 1) / 2);
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + 2 * cutCount, size - 1 - 2 * cutCount);
    std::vector<std::size_t> cuts;
    for (std::size_t index = 0; index < cutCount; ++index) {
        const std::size_t at = (std::size_t{data[1 + 2 * index]} << 8 | data[2 + 2 * index]);
        cuts.push_back(stream.empty() ? 0 : at % stream.size());
    }
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        pieces.push_back(stream.substr(from, cut - from));
        from = cut;
    }
    pieces.push_back(stream.substr(from));

    const Outcome whole = deliver({stream});
    if (!(deliver(pieces) == whole)) {
        std::abort();
    }
    return 0;
}
