// updater/protocol/GenericQuvPbReader.h: reading framed packets from a socket.

#include "updater/protocol/GenericQuvPbReader.h"

#include "testing/ManualClock.h"
#include "testing/LogCapture.h"
#include "testing/ScriptedPeer.h"
#include "updater/protocol/tests/ProtocolTestSupport.h"

#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using holvex::service_message_interchange::internals::GenericQuvPbReader;
using holvex::service_message_interchange::internals::ReadStatus;
using protocol_test_support::bytes;
using quv::protocols::pb::Header;

// A header of sort 4, type 2 and a body of three bytes; a header of sort 4, type 1 without body.
const std::string withBody = bytes("00 06 08 04 10 02 18 03 AA BB CC");
const std::string withoutBody = bytes("00 04 08 04 10 01");

std::string text(const std::vector<std::uint8_t>& data)
{
    return std::string(data.begin(), data.end());
}

/// A client socket connected to a scripted peer, a reader over it on a clock the test moves, and
/// a header and body filled with marks that a read must leave alone unless it hands out a packet.
class PacketReader : public ::testing::Test {
protected:
    PacketReader() : socket(peer.address()), reader(socket, clock)
    {
        header.set_sort(99);
        header.set_type(99);
        body = {0x55};
    }

    void TearDown() override { EXPECT_EQ(peer.failure(), ""); }

    ReadStatus read(std::int64_t timeoutSeconds = 5) { return reader.readWholePacket(header, body, timeoutSeconds); }

    void expectUntouched()
    {
        EXPECT_EQ(header.sort(), 99u);
        EXPECT_EQ(header.type(), 99u);
        EXPECT_EQ(body, std::vector<std::uint8_t>{0x55});
    }

    void expectPacket(std::uint32_t type, const std::string& expectedBody)
    {
        EXPECT_EQ(header.sort(), 4u);
        EXPECT_EQ(header.type(), type);
        EXPECT_EQ(text(body), expectedBody);
    }

    void deliver(const std::string& data)
    {
        peer.send(data);
        ASSERT_TRUE(peer.waitUntilDone());
    }

    testing_support::LogCapture capture;
    testing_support::ScriptedPeer peer;
    testing_support::ManualClock clock;
    Poco::Net::StreamSocket socket;
    GenericQuvPbReader reader;
    Header header;
    std::vector<std::uint8_t> body;
};

TEST_F(PacketReader, SetsNoDelayAndKeepAliveOnTheSocket)
{
    EXPECT_TRUE(socket.getNoDelay());
    EXPECT_TRUE(socket.getKeepAlive());
}

TEST_F(PacketReader, TwoPacketsInOneSendAreHandedOutOneByOne)
{
    deliver(withBody + withoutBody);
    ASSERT_EQ(read(std::numeric_limits<std::int64_t>::max()), ReadStatus::Packet);
    expectPacket(2, bytes("AA BB CC"));
    EXPECT_EQ(reader.pendingBytes(), withoutBody.size());

    // The peer closes; the second packet still comes from what was received before.
    peer.close();
    ASSERT_TRUE(peer.waitUntilDone());
    ASSERT_EQ(read(), ReadStatus::Packet);
    expectPacket(1, "");
    EXPECT_EQ(reader.pendingBytes(), 0u);
    EXPECT_TRUE(testing_support::levelTaggedLines(capture).empty()) << capture.dump();

    ASSERT_EQ(read(), ReadStatus::Disconnected);
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              std::vector<std::string>{"I: Connection closed by remote host"});
}

TEST_F(PacketReader, APacketSplitAfterOneByteIsCompletedByTheNextReceive)
{
    deliver(withBody.substr(0, 1));
    ASSERT_EQ(read(), ReadStatus::Incomplete);
    expectUntouched();
    deliver(withBody.substr(1, 4));
    ASSERT_EQ(read(), ReadStatus::Incomplete);
    expectUntouched();
    deliver(withBody.substr(5));
    ASSERT_EQ(read(), ReadStatus::Packet);
    expectPacket(2, bytes("AA BB CC"));
}

TEST_F(PacketReader, ABodyLargerThanOneReceiveIsCollectedOverSeveralCalls)
{
    std::string large(70000, '\0');
    for (std::size_t index = 0; index < large.size(); ++index) {
        large[index] = static_cast<char>(index * 7);
    }
    // size 70,000 = varint 0xF0 0xA2 0x04.
    deliver(bytes("00 08 08 04 10 08 18 F0 A2 04") + large);
    int incomplete = 0;
    ReadStatus status = ReadStatus::Incomplete;
    while ((status = read()) == ReadStatus::Incomplete && incomplete < 10) {
        expectUntouched();
        ++incomplete;
    }
    ASSERT_EQ(status, ReadStatus::Packet);
    EXPECT_GE(incomplete, 1);
    expectPacket(8, large);
}

TEST_F(PacketReader, AHeaderThatDoesNotParseOrClaimsTooMuchDropsEverythingReceived)
{
    const struct {
        const char* what;
        std::string data;
        std::string warning;
    } cases[] = {
        {"a header of length zero", bytes("00 00") + withBody, "W: Parse error while reading message of size 0"},
        {"a header without type", bytes("00 02 08 04") + withBody, "W: Parse error while reading message of size 2"},
        {"bytes that are no header", bytes("00 03 FF FF FF"), "W: Parse error while reading message of size 3"},
        {"the longest header, all of it junk", bytes("FF FF") + std::string(65535, '\xff'),
         "W: Parse error while reading message of size 65535"},
        {"a body one byte over the limit", bytes("00 09 08 04 10 02 18 81 80 80 08"),
         "W: Refusing message of type 2 with a body of 16777217 bytes (at most 16777216 are accepted)"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        testing_support::ScriptedPeer ownPeer;
        Poco::Net::StreamSocket ownSocket(ownPeer.address());
        GenericQuvPbReader ownReader(ownSocket, clock);
        ownPeer.send(testCase.data);
        ASSERT_TRUE(ownPeer.waitUntilDone());
        capture.clear();
        // The longest header takes more than one receive.
        ReadStatus status = ReadStatus::Incomplete;
        for (int calls = 0; calls < 5 && status == ReadStatus::Incomplete; ++calls) {
            status = ownReader.readWholePacket(header, body, 5);
        }
        ASSERT_EQ(status, ReadStatus::ParseError);
        expectUntouched();
        EXPECT_EQ(ownReader.pendingBytes(), 0u);
        EXPECT_EQ(testing_support::levelTaggedLines(capture), std::vector<std::string>{testCase.warning});
    }
}

TEST_F(PacketReader, ABodyOfTheLargestSizeIsAwaited)
{
    deliver(bytes("00 09 08 04 10 02 18 80 80 80 08") + "abc");
    ASSERT_EQ(read(), ReadStatus::Incomplete);
    EXPECT_EQ(reader.pendingBytes(), 14u);
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST_F(PacketReader, AHugeClaimedBodyIsRefusedBeforeAnyOfItIsKept)
{
    struct mallinfo2 before = ::mallinfo2();
    // size 4,294,967,295 and not one byte of the body.
    deliver(bytes("00 0A 08 04 10 02 18 FF FF FF FF 0F") + std::string(1000, 'x'));
    ASSERT_EQ(read(), ReadStatus::ParseError);
    struct mallinfo2 after = ::mallinfo2();
    expectUntouched();
    EXPECT_EQ(reader.pendingBytes(), 0u);
    EXPECT_LT(after.uordblks, before.uordblks + 1024 * 1024) << "memory in use grew";
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              std::vector<std::string>{
                  "W: Refusing message of type 2 with a body of 4294967295 bytes (at most 16777216 are accepted)"});
}

TEST_F(PacketReader, APeerThatClosesOrFailsEndsTheConnection)
{
    peer.close();
    ASSERT_TRUE(peer.waitUntilDone());
    ASSERT_EQ(read(), ReadStatus::Disconnected);
    expectUntouched();
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              std::vector<std::string>{"I: Connection closed by remote host"});

    testing_support::ScriptedPeer resetting;
    Poco::Net::StreamSocket resetSocket(resetting.address());
    GenericQuvPbReader resetReader(resetSocket, clock);
    resetting.reset();
    ASSERT_TRUE(resetting.waitUntilDone());
    capture.clear();
    ASSERT_EQ(resetReader.readWholePacket(header, body, 5), ReadStatus::Disconnected);
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              std::vector<std::string>{"E: NetException during GenericQuvPbReader::readWholePacket: Connection reset "
                                       "by peer, "});
}

TEST_F(PacketReader, SilenceTimesOutAndLeavesTheConnectionReadable)
{
    peer.pause(std::chrono::milliseconds(0));
    ASSERT_TRUE(peer.waitUntilDone());
    ASSERT_EQ(read(0), ReadStatus::Failed);
    expectUntouched();
    const auto lines = testing_support::levelTaggedLines(capture);
    ASSERT_EQ(lines.size(), 1u) << capture.dump();
    EXPECT_EQ(lines[0].rfind("W: Timeout occurred during GenericQuvPbReader::readWholePacket: Timeout, ", 0), 0u)
        << lines[0];

    deliver(withoutBody);
    ASSERT_EQ(read(), ReadStatus::Packet);
    expectPacket(1, "");
}

TEST_F(PacketReader, ATimeOutFinerThanASecondIsWaitedAsGiven)
{
    peer.pause(std::chrono::milliseconds(0));
    ASSERT_TRUE(peer.waitUntilDone());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(reader.readWholePacket(header, body, std::chrono::milliseconds(150)), ReadStatus::Failed);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    EXPECT_LT(waited, std::chrono::milliseconds(900));
    expectUntouched();
}

TEST_F(PacketReader, APacketLateAfterATimeOutIsStillReadAndATrickleEndsTheStream)
{
    // Whole within the time-out: fine, however slowly it came.
    deliver(withBody.substr(0, 3));
    ASSERT_EQ(read(5), ReadStatus::Incomplete);
    clock.advance(std::chrono::seconds(4));
    deliver(withBody.substr(3));
    ASSERT_EQ(read(5), ReadStatus::Packet);

    // A read that times out keeps the partial packet, and the next read completes it, even past
    // the packet's time-out.
    deliver(withBody.substr(0, 3));
    ASSERT_EQ(read(1), ReadStatus::Incomplete);
    clock.advance(std::chrono::seconds(2));
    ASSERT_EQ(reader.readWholePacket(header, body, std::chrono::milliseconds(100)), ReadStatus::Failed);
    EXPECT_EQ(reader.pendingBytes(), 3u);
    deliver(withBody.substr(3));
    ASSERT_EQ(read(1), ReadStatus::Packet);
    expectPacket(2, bytes("AA BB CC"));

    // Bytes that come past the time-out and still leave the packet incomplete end the stream.
    deliver(withoutBody.substr(0, 3));
    ASSERT_EQ(read(5), ReadStatus::Incomplete);
    clock.advance(std::chrono::seconds(6));
    deliver(withoutBody.substr(3, 1));
    capture.clear();
    ASSERT_EQ(read(5), ReadStatus::Disconnected);
    EXPECT_EQ(reader.pendingBytes(), 0u);
    expectPacket(2, bytes("AA BB CC"));
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              std::vector<std::string>{"W: A packet is still incomplete after its time-out (4 bytes received); "
                                       "dropping the connection"});
}

} // namespace
