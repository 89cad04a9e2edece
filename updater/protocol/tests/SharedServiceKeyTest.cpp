// updater/protocol/SharedServiceKey.h: the machine's shared service key.

#include "updater/protocol/SharedServiceKey.h"

#include "testing/FileContents.h"
#include "testing/LogCapture.h"
#include "testing/ScriptedPeer.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/TestCertificates.h"
#include "updater/protocol/ClientProtocolWriter.h"
#include "updater/protocol/MessageAuthentication.h"
#include "updater/protocol/tests/ProtocolTestSupport.h"

#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using holvex::service_message_interchange::loadSharedServiceKey;
using holvex::service_message_interchange::loadSharedServiceKeyFrom;
using holvex::service_message_interchange::sharedServiceKeyPath;
using protocol_test_support::testRsaKeys;

/// A machine whose client data folder exists; the key file is the test's to write.
class SharedServiceKey : public ::testing::Test {
protected:
    SharedServiceKey() : path(sharedServiceKeyPath())
    {
        fs::create_directories(fs::path(path).parent_path());
    }

    void expectNoKeyAndOneError(const std::string& error)
    {
        capture.clear();
        EXPECT_FALSE(loadSharedServiceKey().hasValue());
        EXPECT_EQ(testing_support::levelTaggedLines(capture), std::vector<std::string>{"E: " + error});
        EXPECT_FALSE(capture.contains("PRIVATE KEY")) << "the key text is never logged";
    }

    testing_support::TemporaryMachineRoot machine;
    testing_support::LogCapture capture;
    std::string path;
};

TEST_F(SharedServiceKey, IsTheExactTextOfTheMachinesKeyFile)
{
    EXPECT_EQ(path, (machine.path() / "ProgramData/QuvCorp/Holvex/service-key.pem").string());
    // Trailing white space is part of the key: the service hashes the same bytes.
    const std::string text = testRsaKeys().privatePem + "\r\n \n";
    testing_support::writeFile(path, text);
    const auto key = loadSharedServiceKey();
    ASSERT_TRUE(key.hasValue()) << capture.dump();
    EXPECT_EQ(key->text(), text);
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST_F(SharedServiceKey, AnythingButARegularFileWithAnRsaPrivateKeyGivesNoKey)
{
    expectNoKeyAndOneError("No shared service key: '" + path + "' is no regular file.");

    const std::string elsewhere = (machine.path() / "elsewhere.pem").string();
    testing_support::writeFile(elsewhere, testRsaKeys().privatePem);
    fs::create_symlink(elsewhere, path);
    expectNoKeyAndOneError("No shared service key: '" + path + "' is no regular file.");
    fs::remove(path);

    fs::create_directory(path);
    expectNoKeyAndOneError("No shared service key: '" + path + "' is no regular file.");
    fs::remove(path);

    // A pipe nobody writes to is refused at once, not waited on.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    expectNoKeyAndOneError("No shared service key: '" + path + "' is no regular file.");
    fs::remove(path);

    testing_support::writeFile(path, testRsaKeys().privatePem + std::string(64 * 1024, '\n'));
    expectNoKeyAndOneError("No shared service key: '" + path + "' is larger than 65536 bytes or unreadable.");

    testing_support::writeFile(path, testRsaKeys().publicPem);
    expectNoKeyAndOneError("No shared service key: '" + path
                           + "' holds no RSA private key (Failed to read the key BIO into the RSA object.).");

    testing_support::writeFile(path, "");
    expectNoKeyAndOneError("No shared service key: '" + path
                           + "' holds no RSA private key (Failed to read the key BIO into the RSA object.).");
    EXPECT_FALSE(loadSharedServiceKeyFrom("/dev/null").hasValue());
}

TEST_F(SharedServiceKey, TheClientWriterSignsItsRepliesWithTheMachinesKey)
{
    testing_support::writeFile(path, testRsaKeys().privatePem);
    testing_support::ScriptedPeer peer;
    Poco::Net::StreamSocket socket(peer.address());
    holvex::service_message_interchange::ClientProtocolWriter writer(socket);
    quv::protocols::pb::Header request;
    request.set_sort(4);
    request.set_type(21);
    request.set_oseq(77);
    ASSERT_TRUE(writer.reply(request, quv::protocols::pb::Header::OK, ""));
    socket.shutdownSend();
    peer.receiveUntilClosed();
    ASSERT_TRUE(peer.waitUntilDone());
    const std::string packet = peer.received();
    ASSERT_GT(packet.size(), 2u);
    quv::protocols::pb::Header reply;
    ASSERT_TRUE(reply.ParseFromString(packet.substr(2)));
    EXPECT_EQ(reply.type(), 22u);
    EXPECT_EQ(reply.rseq(), 77u);
    EXPECT_TRUE(holvex::service_message_interchange::verifyMessageAuthentication(
        reply, "", protocol_test_support::sharedTestKey(), "WaitForExitResponse"));
}

} // namespace
