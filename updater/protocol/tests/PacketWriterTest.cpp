// updater/protocol/GenericQuvPbWriter.h and ClientProtocolWriter.h: framed, signed packets.

#include "updater/protocol/ClientProtocolWriter.h"
#include "updater/protocol/GenericQuvPbWriter.h"

#include "testing/LogCapture.h"
#include "testing/ScriptedPeer.h"
#include "updater/protocol/MessageAuthentication.h"
#include "updater/protocol/tests/ProtocolTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using holvex::fundamentals::Optional;
using holvex::security::RsaKey;
using holvex::service_message_interchange::ClientProtocolWriter;
using holvex::service_message_interchange::messageAuthenticationCode;
using holvex::service_message_interchange::responseTypeFor;
using holvex::service_message_interchange::internals::GenericQuvPbWriter;
using protocol_test_support::bytes;
using protocol_test_support::hex;
using protocol_test_support::sharedTestKey;
using quv::protocols::pb::Header;

// The headers of the packets in the stream; fails the test unless the stream is whole packets.
std::vector<Header> headersOf(std::string stream)
{
    std::vector<Header> headers;
    while (stream.size() >= 2) {
        const std::size_t length = (static_cast<unsigned char>(stream[0]) << 8) | static_cast<unsigned char>(stream[1]);
        Header header;
        EXPECT_TRUE(header.ParseFromString(stream.substr(2, length)));
        const std::size_t packetSize = 2 + length + header.size();
        EXPECT_LE(packetSize, stream.size());
        headers.push_back(header);
        stream.erase(0, packetSize);
    }
    EXPECT_TRUE(stream.empty());
    return headers;
}

Header headerOf(const std::string& packet)
{
    const auto headers = headersOf(packet);
    EXPECT_EQ(headers.size(), 1u);
    return headers.empty() ? Header() : headers.front();
}

Header request(Optional<std::uint32_t> oseq, std::uint32_t type = 15)
{
    Header header;
    header.set_sort(4);
    header.set_type(type);
    if (oseq) {
        header.set_oseq(*oseq);
    }
    return header;
}

/// A writer of sort 4 on a socket connected to a scripted peer that records what arrives.
class PacketWriter : public ::testing::Test {
protected:
    PacketWriter() : socket(peer.address()), writer(socket, 4) {}

    void TearDown() override { EXPECT_EQ(peer.failure(), ""); }

    /// What the peer received once the client closed its side.
    std::string written()
    {
        socket.shutdownSend();
        peer.receiveUntilClosed();
        EXPECT_TRUE(peer.waitUntilDone());
        return peer.received();
    }

    testing_support::LogCapture capture;
    testing_support::ScriptedPeer peer;
    Poco::Net::StreamSocket socket;
    GenericQuvPbWriter writer;
};

TEST_F(PacketWriter, ARequestIsItsHeaderLengthHeaderAndBody)
{
    writer.sendMessage(7u, {}, 1, "abc", {}, "", {});
    writer.sendMessage({}, 9u, 3, "", Header::NOT_FOUND, "no such thing", {});
    EXPECT_EQ(hex(written()), hex(bytes("00 08 08 04 10 01 18 03 20 07 61 62 63")
                                  + bytes("00 1D 08 04 10 03 18 00 A0 06 09 A8 06 94 03 B2 06 0D")
                                  + "no such thing"));
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              (std::vector<std::string>{
                  "I: Sending message of type 1 [Sequence Number: 7], rseq 0, size 13 (bytes sent: 13), completed OK",
                  "I: Sending message of type 3 [Sequence Number: 0], rseq 9, size 31 (bytes sent: 31), completed OK",
              }));
}

TEST_F(PacketWriter, ASignedRequestCarriesTheHmacOfItsBody)
{
    const std::string body(70000, 'b');
    writer.sendMessage(1u, {}, 21, body, {}, "", sharedTestKey());
    const std::string packet = written();
    const Header header = headerOf(packet);
    EXPECT_EQ(header.size(), 70000u);
    EXPECT_EQ(packet.substr(packet.size() - body.size()), body);
    EXPECT_EQ(header.authentication_code().hmac(), messageAuthenticationCode(body, sharedTestKey()));
}

TEST_F(PacketWriter, RepliesAreAHeaderAloneAnsweringTheRequestsSequenceNumber)
{
    EXPECT_TRUE(writer.sendResponse(request(9u), 16, Header::OK, "", {}));
    EXPECT_TRUE(writer.sendResponse(request({}), 16, Header::UNAVAILABLE, "", {}));
    EXPECT_TRUE(writer.sendResponse(request(5u), 2, Header::FORBIDDEN, "not allowed", {}));
    EXPECT_TRUE(writer.reply(request(6u), Header::OK, ""));
    EXPECT_EQ(hex(written()), hex(bytes("00 0B 08 04 10 10 A0 06 09 A8 06 C8 01")
                                  + bytes("00 0B 08 04 10 10 A8 06 F7 03 B8 06 01")
                                  + bytes("00 19 08 04 10 02 A0 06 05 A8 06 93 03 B2 06 0B") + "not allowed"
                                  + bytes("00 0B 08 04 10 00 A0 06 06 A8 06 C8 01")));
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              (std::vector<std::string>{
                  "I: Sending response of type 16 [Sequence Number: 9], rseq 9, size 13 (bytes sent: 13), completed OK",
                  "I: Sending response of type 16 [Sequence Number: 0], rseq 0, size 13 (bytes sent: 13), completed OK",
                  "I: Sending response of type 2 [Sequence Number: 5], rseq 5, size 27 (bytes sent: 27), Error Code: "
                  "403, Error Description: not allowed. completed OK",
                  "I: Sending response of type 0 [Sequence Number: 6], rseq 6, size 13 (bytes sent: 13), completed OK",
              }));
}

TEST_F(PacketWriter, ASignedReplyCarriesTheHmacOfTheEmptyBody)
{
    EXPECT_TRUE(writer.sendResponse(request(3u), 16, Header::OK, "", sharedTestKey()));
    const Header header = headerOf(written());
    EXPECT_FALSE(header.has_size());
    EXPECT_EQ(header.authentication_code().hmac(), messageAuthenticationCode("", sharedTestKey()));
}

TEST_F(PacketWriter, AReplyThatCannotBeBuiltOrSentIsFalse)
{
    EXPECT_FALSE(writer.sendResponse(request(1u), 16, Header::BAD_REQUEST, std::string(70000, 'e'), {}));
    socket.close();
    EXPECT_FALSE(writer.sendResponse(request(1u), 16, Header::OK, "", {}));
    const auto lines = testing_support::levelTaggedLines(capture);
    ASSERT_EQ(lines.size(), 2u) << capture.dump();
    EXPECT_EQ(lines[0], "E: Error sending reply: Out of range (A header of 70016 bytes does not fit a packet)");
    EXPECT_EQ(lines[1].rfind("E: Error sending reply: ", 0), 0u) << lines[1];
    EXPECT_THROW(writer.sendMessage(1u, {}, 1, "", {}, "", {}), Poco::Exception);
}

TEST_F(PacketWriter, ASendThatThePeerNeverTakesFailsAtItsDeadline)
{
    peer.pause(std::chrono::milliseconds(0));
    ASSERT_TRUE(peer.waitUntilDone());
    // A small send buffer and a peer that reads nothing: the packet can never leave whole.
    socket.setSendBufferSize(8192);
    GenericQuvPbWriter slowWriter(socket, 4, std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(slowWriter.sendMessage(1u, {}, 1, std::string(4 * 1024 * 1024, 'x'), {}, "", {}),
                 Poco::TimeoutException);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

/// How long a send of 4 MiB over the socket, with the send time-out given, took to fail with its
/// time-out (a test failure when it did not).
std::chrono::steady_clock::duration timeOfASendThatTimesOut(Poco::Net::StreamSocket& socket,
                                                             std::chrono::milliseconds timeout)
{
    GenericQuvPbWriter slowWriter(socket, 4, timeout);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(slowWriter.sendMessage(1u, {}, 1, std::string(4 * 1024 * 1024, 'x'), {}, "", {}),
                 Poco::TimeoutException);
    return std::chrono::steady_clock::now() - started;
}

TEST(PacketWriterDeadline, APeerThatTakesTheBytesSlowlyCannotHoldASendPastItsDeadline)
{
    // A peer with a small receive buffer that takes a few KiB now and then, each time just before
    // the time a send may wait: every wait ends with some bytes taken, never with none.
    Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0), 1);
    // Taken over by the connection it accepts, which is made after this.
    server.setReceiveBufferSize(4096);
    std::atomic<bool> done{false};
    std::thread peer([&] {
        Poco::Net::StreamSocket connection = server.acceptConnection();
        std::vector<char> buffer(4096);
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            connection.setReceiveTimeout(Poco::Timespan(0, 10000));
            try {
                if (connection.receiveBytes(buffer.data(), static_cast<int>(buffer.size())) <= 0) {
                    return;
                }
            } catch (const Poco::TimeoutException&) {
            }
        }
    });
    Poco::Net::StreamSocket socket(server.address());
    socket.setSendBufferSize(4096);
    const auto took = timeOfASendThatTimesOut(socket, std::chrono::milliseconds(300));
    done = true;
    socket.close();
    peer.join();
    EXPECT_LT(took, std::chrono::milliseconds(1500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(PacketWriterDeadline, AWaitForRoomThatEndsLateLeavesTheWriteOnlyTheTimeLeft)
{
    // The socket's buffers are full before the send begins, and the peer takes bytes once, late in
    // the send's time: the wait for room ends then, and the write after it may wait only what is
    // left, not the whole time-out again.
    Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0), 1);
    server.setReceiveBufferSize(4096);
    std::atomic<bool> done{false};
    std::thread peer([&] {
        Poco::Net::StreamSocket connection = server.acceptConnection();
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        // What the buffers hold, a few KiB, taken in one go.
        std::vector<char> buffer(65536);
        connection.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    Poco::Net::StreamSocket socket(server.address());
    socket.setSendBufferSize(4096);
    socket.setBlocking(false);
    const std::string filler(4096, 'f');
    try {
        while (socket.sendBytes(filler.data(), static_cast<int>(filler.size())) > 0) {
        }
    } catch (const Poco::Exception&) {
        // Would block: the buffers are full.
    }
    socket.setBlocking(true);
    const auto took = timeOfASendThatTimesOut(socket, std::chrono::milliseconds(1000));
    done = true;
    socket.close();
    peer.join();
    EXPECT_LT(took, std::chrono::milliseconds(1500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(ResponseTypes, EachRequestIsAnsweredByTheTypeAfterIt)
{
    testing_support::LogCapture capture;
    for (const std::uint32_t requestType : {1u, 3u, 5u, 7u, 11u, 13u, 15u, 19u, 21u, 23u, 25u, 27u, 29u, 31u}) {
        EXPECT_EQ(responseTypeFor(requestType), requestType + 1) << requestType;
    }
    EXPECT_TRUE(capture.lines().empty());
    for (const std::uint32_t other : {0u, 2u, 9u, 17u, 32u, 33u, 4294967295u}) {
        EXPECT_EQ(responseTypeFor(other), 0u) << other;
    }
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              (std::vector<std::string>{
                  "W: Unknown client_service header type: 0.",
                  "W: Unknown client_service header type: 2.",
                  "W: Unknown client_service header type: 9.",
                  "W: Unknown client_service header type: 17.",
                  "W: Unknown client_service header type: 32.",
                  "W: Unknown client_service header type: 33.",
                  "W: Unknown client_service header type: 4294967295.",
              }));
}

TEST(ClientProtocolWriterReply, AnswersWithTheResponseTypeSignedWithAKeyTakenForTheReply)
{
    testing_support::LogCapture capture;
    testing_support::ScriptedPeer peer;
    Poco::Net::StreamSocket socket(peer.address());
    int keysTaken = 0;
    ClientProtocolWriter writer(socket, [&keysTaken]() -> Optional<RsaKey> {
        ++keysTaken;
        return sharedTestKey();
    });
    EXPECT_EQ(writer.sort(), 4u);
    EXPECT_TRUE(writer.reply(request(11u, 15), Header::OK, ""));
    EXPECT_TRUE(writer.reply(request(12u, 2), Header::BAD_REQUEST, ""));
    EXPECT_EQ(keysTaken, 2);
    socket.shutdownSend();
    peer.receiveUntilClosed();
    ASSERT_TRUE(peer.waitUntilDone());
    const auto headers = headersOf(peer.received());
    ASSERT_EQ(headers.size(), 2u);
    const Header& first = headers[0];
    const Header& second = headers[1];
    EXPECT_EQ(first.type(), 16u);
    EXPECT_EQ(first.rseq(), 11u);
    EXPECT_EQ(second.type(), 0u);
    EXPECT_EQ(second.code(), Header::BAD_REQUEST);
    for (const Header& header : {first, second}) {
        EXPECT_EQ(header.sort(), 4u);
        EXPECT_EQ(header.authentication_code().hmac(), messageAuthenticationCode("", sharedTestKey()));
    }
}

} // namespace
