// updater/service_client/ClientRequests.h: the client's request writers and response parsers.

#include "testing/LogCapture.h"
#include "testing/ToolRunner.h"
#include "updater/protocol/GenericQuvPbReader.h"
#include "updater/protocol/MessageAuthentication.h"
#include "updater/service_client/ClientRequests.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

using namespace holvex;
using namespace holvex::service_message_interchange;
using quv::protocols::pb::Header;

namespace {

const std::string& keyPem()
{
    static const std::string pem = [] {
        const auto result = testing_support::runProgram(
            "/usr/bin/openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
        return result.out;
    }();
    return pem;
}

fundamentals::Optional<security::RsaKey> key()
{
    return fundamentals::Optional<security::RsaKey>(security::RsaKey(std::string(keyPem()), security::RsaKeyType::Private));
}

/// A reply header for the body: its size and its authentication code over `signedBytes`.
Header replyHeader(const std::string& body, const std::string& signedBytes)
{
    Header header;
    header.set_sort(4);
    header.set_type(client_service::KILL_PROCESS_RESPONSE);
    header.set_size(static_cast<std::uint32_t>(body.size()));
    signHeader(signedBytes, *key(), header);
    return header;
}

TEST(ClientResponseParsers, SizeAndAuthenticationRules)
{
    testing_support::LogCapture log;
    client_service::KillProcessResponse message;
    message.set_success(true);
    const std::string body = message.SerializeAsString();
    const Header header = replyHeader(body, body);

    // Bytes beyond the header's size are ignored.
    Body longer(body.begin(), body.end());
    longer.push_back(0x08);
    longer.push_back(0x00);
    const auto parsed = parseKillProcessResponse(longer, header, key);
    ASSERT_TRUE(static_cast<bool>(parsed));
    EXPECT_TRUE(parsed->success());

    const Body shorter(body.begin(), body.end() - 1);
    EXPECT_FALSE(static_cast<bool>(parseKillProcessResponse(shorter, header, key)));
    EXPECT_TRUE(log.contains("Failed parsing KillProcessResponse because header.size()==2 and contentBuffer.size()==1"));

    client_service::KillProcessResponse other;
    other.set_success(false);
    const Header forged = replyHeader(body, other.SerializeAsString());
    EXPECT_FALSE(static_cast<bool>(parseKillProcessResponse(Body(body.begin(), body.end()), forged, key)));
    EXPECT_TRUE(log.contains("Failed verification in message 'KillProcessResponse'."));

    const Body garbage{0xff, 0xff};
    EXPECT_FALSE(static_cast<bool>(parseKillProcessResponse(garbage, replyHeader("\xff\xff", "\xff\xff"), key)));
    EXPECT_TRUE(log.contains("Failed parsing in 'KillProcessResponse'."));
}

TEST(ClientRequestSenders, LaunchRequestCarriesAllFiveFieldsSigned)
{
    Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket client(server.address());
    Poco::Net::StreamSocket peer = server.acceptConnection();
    ClientProtocolWriter writer(client, key);
    ASSERT_TRUE(sendLaunchElevatedRequest(writer, 77, "/bin/x", "", "", false, false));

    internals::GenericQuvPbReader reader(peer);
    Header header;
    std::vector<std::uint8_t> body;
    ASSERT_EQ(reader.readWholePacket(header, body, 5), internals::ReadStatus::Packet);
    EXPECT_EQ(header.sort(), 4u);
    EXPECT_EQ(header.type(), 1u);
    EXPECT_EQ(header.oseq(), 77u);
    EXPECT_FALSE(header.has_rseq());
    const std::string bytes(body.begin(), body.end());
    EXPECT_TRUE(verifyMessageAuthentication(header, bytes, *key(), "LaunchElevatedRequest"));
    // Fields 1 to 5, the false flags included.
    EXPECT_EQ(bytes, std::string("\x0a\x06/bin/x\x12\x00\x1a\x00\x20\x00\x28\x00", 16));

    client.close();
    testing_support::LogCapture log;
    EXPECT_FALSE(sendKillProcessRequest(writer, 1, 2));
    EXPECT_TRUE(log.contains("Error sending KillProcessRequest.")) << log.dump();
}

} // namespace
