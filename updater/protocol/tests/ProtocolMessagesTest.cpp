// The protocol's messages: bodies, header fields, codes and names.

#include "updater/protocol/HeaderCode.h"
#include "updater/protocol/proto/holvex_client_service.pb.h"
#include "updater/protocol/proto/holvex_communication_service.pb.h"
#include "updater/protocol/proto/holvex_overlay_for_client.pb.h"
#include "updater/protocol/proto/holvex_webbroker_service.pb.h"
#include "updater/protocol/proto/quv_pb.pb.h"
#include "updater/protocol/tests/ProtocolTestSupport.h"

#include <google/protobuf/message_lite.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using protocol_test_support::bytes;
using protocol_test_support::hex;
using Header = quv::protocols::pb::Header;
namespace cs = holvex::protocols::client_service;
namespace comm = holvex::protocols::communication_service;
namespace overlay = holvex::protocols::overlay_for_client;
namespace web = holvex::protocols::webbroker_service;

using Factory = std::function<std::unique_ptr<google::protobuf::MessageLite>()>;

template <typename T>
Factory make()
{
    return [] { return std::make_unique<T>(); };
}

// One body as it arrives: whether it parses, and what the parsed message serialises to ("same"
// for the bytes that came in).
struct WireCase {
    const char* what;
    Factory message;
    std::string in;
    bool parses;
    std::string out = "same";
};

const std::string userId = " 01 02 03 04 05 06 07 08";
const std::string minusOne = " FF FF FF FF FF FF FF FF FF 01";

TEST(ProtocolMessages, BodiesParseAndSerialiseAsTheDefinitionsSay)
{
    const std::vector<WireCase> cases = {
        // The header.
        {"an empty header lacks sort and type", make<Header>(), "", false},
        {"a header of sort 4 and type 1", make<Header>(), "08 04 10 01", true},
        {"code 418 stays among the unknown fields", make<Header>(), "08 04 10 01 A8 06 A2 03", true},
        {"an authentication code without hmac", make<Header>(), "08 04 10 01 C2 0C 00", false},
        {"an authentication code with hmac", make<Header>(), "08 04 10 01 C2 0C 03 0A 01 61", true},
        // The client service.
        {"a launch request without field 5", make<cs::LaunchElevatedRequest>(), "0A 01 61 12 00 1A 00 20 01", true},
        {"a launch request without field 4", make<cs::LaunchElevatedRequest>(), "0A 01 61 12 00 1A 00", false},
        {"a wait-for-exit response without its code", make<cs::WaitForExitResponse>(), "", true},
        {"a process without its executable", make<cs::QueryProcessesInfoResponse>(), "0A 08 08 01 10 05 1A 00 20 00",
         false},
        {"a whole process", make<cs::QueryProcessesInfoResponse>(), "0A 0B 08 01 10 05 1A 00 20 00 2A 01 78", true},
        {"a move result outside its values", make<cs::MoveAndVerifyGlobalDependencyResponse>(), "08 03", false},
        {"a move result of 2", make<cs::MoveAndVerifyGlobalDependencyResponse>(), "08 02", true},
        {"packed process ids are written back one tag each", make<cs::QueryProcessesInfoRequest>(), "0A 02 05 07",
         true, "08 05 08 07"},
        // The web broker.
        {"a topic message with topic and content", make<web::MessageFromTopic>(), "0A 01 74 12 01 63", true},
        {"a topic message without content", make<web::MessageFromTopic>(), "0A 01 74", false},
        {"a topic message id above 2^32", make<web::MessageFromTopic>(), "0A 01 74 12 01 63 18 85 80 80 80 20", true},
        // Library, authorisation, environment and sessions.
        {"a library request without field 2", make<comm::LibraryInfoRequest>(), "08 01 1A 00", false},
        {"an environment request with region 2", make<comm::ConfigureEnvironmentRequest>(), "08 00 10 02", false},
        {"an unknown region goes after the known fields", make<comm::AuthInfoResponse>(), "28 02 0A 01 61", true,
         "0A 01 61 28 02"},
        {"an authorisation response may be empty", make<comm::AuthInfoResponse>(), "", true},
        {"an overlay state outside its values", make<comm::OverlayStateChangeNotification>(), "08 04", false},
        {"a game session request without field 2", make<comm::StartGameSessionRequest>(), "08 07", true},
        {"an overlay session request keeps the game session's field 2", make<comm::StartOverlaySessionRequest>(),
         "08 07 10 01", true},
        // Statistics, achievements and time played.
        {"a statistic with its three required fields", make<comm::GetUserStatsResponse>(),
         "0A 0D 09" + userId + " 12 00 18 01", true},
        {"a statistic without its value type", make<comm::GetUserStatsResponse>(), "0A 0B 09" + userId + " 12 00",
         false},
        {"a statistic value type outside its values", make<comm::UpdateUserStatRequest>(), "09" + userId + " 10 04",
         false},
        {"an int32 of minus one takes ten bytes", make<comm::GetUserStatsResponse::UserStat>(),
         "09" + userId + " 12 00 18 01 28" + minusOne, true},
        {"an int64 of minus one takes ten bytes", make<comm::GetGlobalStatsResponse::GlobalStat>(),
         "09" + userId + " 12 00 18 01 28" + minusOne, true},
        {"an empty statistics list", make<comm::GetUserStatsResponse>(), "", true},
        {"an achievement without its bool", make<comm::GetUserAchievementsResponse::UserAchievement>(),
         "09" + userId + " 12 00 1A 00 22 00 2A 00 32 00", false},
        {"an achievement with fields 1 to 7", make<comm::GetUserAchievementsResponse::UserAchievement>(),
         "09" + userId + " 12 00 1A 00 22 00 2A 00 32 00 38 01", true},
        {"a stat update with neither value", make<comm::UpdateUserStatRequest>(), "09" + userId + " 10 01", true},
        {"time played is four little-endian bytes", make<comm::GetUserTimePlayedResponse>(), "0D 10 0E 00 00", true},
        {"an achievement id is four little-endian bytes", make<comm::UnlockUserAchievementRequest>(),
         "09" + userId + " 15 2A 00 00 00", true},
        // Leaderboards.
        {"three users written one record each", make<comm::GetLeaderboardEntriesForUsersRequest>(),
         "09" + userId + " 11 01 00 00 00 00 00 00 00 11 02 00 00 00 00 00 00 00 11 03 00 00 00 00 00 00 00", true},
        {"three users as one packed block", make<comm::GetLeaderboardEntriesForUsersRequest>(),
         "09" + userId + " 12 18 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00", true,
         "09" + userId + " 11 01 00 00 00 00 00 00 00 11 02 00 00 00 00 00 00 00 11 03 00 00 00 00 00 00 00"},
        {"no keys at all", make<comm::GetLeaderboardsByKeyRequest>(), "", true},
        {"an empty key is a field of length 0", make<comm::GetLeaderboardsByKeyRequest>(), "0A 00 0A 01 6B", true},
        {"an entry without field 4", make<comm::GetLeaderboardEntriesResponse>(),
         "0A 0D 08 01 10 02 19" + userId, true},
        {"an entry without field 3 fails its response", make<comm::GetLeaderboardEntriesResponse>(),
         "0A 04 08 01 10 02", false},
        {"a negative rank score takes ten bytes", make<comm::GetLeaderboardEntriesResponse::LeaderboardEntry>(),
         "08 01 10" + minusOne + " 19" + userId, true},
        {"a score request with its bool false", make<comm::SetLeaderboardScoreRequest>(),
         "09" + userId + " 10 05 18 00", true},
        {"a score request without its bool", make<comm::SetLeaderboardScoreRequest>(), "09" + userId + " 10 05",
         false},
        {"a score response without field 4", make<comm::SetLeaderboardScoreResponse>(), "08 01 10 02 18 03", true},
        {"a sort method outside its values", make<comm::CreateLeaderboardRequest>(), "0A 00 12 00 18 03 20 00", false},
        {"a display type outside its values fails the definitions", make<comm::GetLeaderboardsResponse>(),
         "0A 11 09" + userId + " 12 00 1A 00 20 01 28 04", false},
        // Storage synchronisation, file sharing and game joins.
        {"a start request without locations", make<comm::StartStorageSynchronizationRequest>(),
         "12 00 1A 00 21" + userId, true},
        {"a start request with an incomplete location", make<comm::StartStorageSynchronizationRequest>(),
         "0A 02 0A 00 12 00 1A 00 21" + userId, false},
        {"a policy outside its values", make<comm::StartStorageSynchronizationRequest>(),
         "12 00 1A 00 21" + userId + " 28 07", true},
        {"quota details without field 4", make<comm::StorageSynchronizationFailureNotification>(),
         "12 00 18 03 2A 06 08 01 10 02 18 03", false},
        {"a failure without details", make<comm::StorageSynchronizationFailureNotification>(), "12 00 18 03", true},
        {"conflict details with both fields", make<comm::StorageSynchronizationFailureNotification>(),
         "12 00 18 01 22 0A 0D 01 00 00 00 15 02 00 00 00", true},
        {"a success with field 1 writes it after field 2", make<comm::StorageSynchronizationSuccessNotification>(),
         "0A 01 78 12 01 79", true, "12 01 79 0A 01 78"},
        {"progress of zero over zero", make<comm::StorageSynchronizationProgressNotification>(), "08 00 10 00 1A 00",
         true},
        {"a game join request without field 3", make<comm::GameJoinRequestNotification>(), "09" + userId + " 12 00",
         false},
        // The overlay.
        {"an overlay request of zero and an empty text", make<overlay::OverlayToClientRequest>(),
         "0D 00 00 00 00 12 00", true},
        {"an empty overlay response", make<overlay::ClientToOverlayResponse>(), "", false},
        {"an init data request of zero", make<overlay::OverlayFrontendInitDataRequest>(), "0D 00 00 00 00", true},
    };
    for (const WireCase& wireCase : cases) {
        SCOPED_TRACE(wireCase.what);
        const auto message = wireCase.message();
        const std::string in = bytes(wireCase.in);
        ASSERT_EQ(message->ParseFromString(in), wireCase.parses);
        if (wireCase.parses) {
            const std::string expected = wireCase.out == "same" ? in : bytes(wireCase.out);
            EXPECT_EQ(hex(message->SerializeAsString()), hex(expected));
        }
    }
}

TEST(ProtocolMessages, HeaderFieldsAreWrittenOnlyWhenSet)
{
    Header header;
    EXPECT_EQ(header.SerializePartialAsString(), "");
    EXPECT_EQ(header.code(), Header::OK);
    header.set_sort(4);
    header.set_type(1);
    EXPECT_EQ(hex(header.SerializeAsString()), "08 04 10 01");
    header.set_code(Header::OK);
    EXPECT_EQ(hex(header.SerializeAsString()), "08 04 10 01 A8 06 C8 01");
    EXPECT_EQ(header.GetTypeName(), "quv.protocols.pb.Header");
}

TEST(ProtocolMessages, AnUnknownReplyCodeIsNeverReadAsOk)
{
    Header unknown;
    ASSERT_TRUE(unknown.ParseFromString(bytes("08 04 10 02 A8 06 A2 03")));
    EXPECT_FALSE(unknown.has_code());
    EXPECT_EQ(unknown.code(), Header::OK) << "the generated accessor falls back to the default";
    EXPECT_EQ(holvex::service_message_interchange::replyCode(unknown), 418);

    Header knownThenUnknown;
    ASSERT_TRUE(knownThenUnknown.ParseFromString(bytes("08 04 10 02 A8 06 C8 01 A8 06 A2 03")));
    EXPECT_EQ(holvex::service_message_interchange::replyCode(knownThenUnknown), 418);

    Header absent;
    ASSERT_TRUE(absent.ParseFromString(bytes("08 04 10 02")));
    EXPECT_EQ(holvex::service_message_interchange::replyCode(absent), 200);

    Header unauthorised;
    ASSERT_TRUE(unauthorised.ParseFromString(bytes("08 04 10 02 A8 06 91 03")));
    EXPECT_EQ(holvex::service_message_interchange::replyCode(unauthorised), 401);
}

TEST(ProtocolMessages, DefaultsNamesAndAliases)
{
    comm::StartGameSessionRequest session;
    ASSERT_TRUE(session.ParseFromString(bytes("08 07")));
    EXPECT_EQ(session.overlay_support(), comm::StartGameSessionRequest::OVERLAY_SUPPORT_ENABLED);
    session.set_overlay_support(comm::StartGameSessionRequest::OVERLAY_SUPPORT_ENABLED);
    EXPECT_EQ(hex(session.SerializeAsString()), "08 07 10 02");

    comm::AuthInfoRequest authInfo;
    ASSERT_TRUE(authInfo.ParseFromString(bytes("0A 00 12 00")));
    EXPECT_EQ(authInfo.platform_type(), comm::PLATFORM_TYPE_HOLVEX);
    authInfo.set_platform_type(comm::PLATFORM_TYPE_STEAM);
    authInfo.Clear();
    EXPECT_EQ(authInfo.platform_type(), comm::PLATFORM_TYPE_HOLVEX);

    comm::AuthInfoResponse authResponse;
    ASSERT_TRUE(authResponse.ParseFromString(bytes("28 02")));
    EXPECT_FALSE(authResponse.has_region());
    EXPECT_EQ(authResponse.region(), comm::REGION_WORLD_WIDE);

    comm::StartStorageSynchronizationRequest synchronisation;
    EXPECT_EQ(synchronisation.synchronization_policy(), comm::SYNCHRONIZATION_POLICY_PREFER_LOCAL);
    synchronisation.set_synchronization_policy(comm::SYNCHRONIZATION_POLICY_SKIP_CONFLICTS);
    synchronisation.Clear();
    EXPECT_EQ(synchronisation.synchronization_policy(), comm::SYNCHRONIZATION_POLICY_PREFER_LOCAL);

    web::MessageFromTopic topic;
    ASSERT_TRUE(topic.ParseFromString(bytes("0A 01 74 12 01 63 18 85 80 80 80 20")));
    EXPECT_EQ(topic.id(), (std::uint64_t{1} << 33) + 5);

    comm::StorageSynchronizationFailureNotification failure;
    EXPECT_FALSE(failure.has_conflict_details());
    EXPECT_EQ(&failure.conflict_details(),
              &comm::StorageSynchronizationFailureNotification_ConflictDetails::default_instance());
    failure.mutable_quota_exceeded_details();
    EXPECT_TRUE(failure.has_quota_exceeded_details());

    cs::WaitForExitResponse exitResponse;
    ASSERT_TRUE(exitResponse.ParseFromString(""));
    EXPECT_FALSE(exitResponse.has_exit_code());

    EXPECT_EQ(comm::MessageType_Name(comm::START_GAME_SESSION_REQUEST), "START_OVERLAY_SESSION_REQUEST");
    EXPECT_EQ(comm::MessageType_Name(comm::START_GAME_SESSION_RESPONSE), "START_OVERLAY_SESSION_RESPONSE");
    for (const char* name : {"START_OVERLAY_SESSION_REQUEST", "START_GAME_SESSION_REQUEST"}) {
        comm::MessageType value{};
        ASSERT_TRUE(comm::MessageType_Parse(name, &value)) << name;
        EXPECT_EQ(value, 49) << name;
    }
    for (const char* name : {"START_OVERLAY_SESSION_RESPONSE", "START_GAME_SESSION_RESPONSE"}) {
        comm::MessageType value{};
        ASSERT_TRUE(comm::MessageType_Parse(name, &value)) << name;
        EXPECT_EQ(value, 50) << name;
    }
    EXPECT_FALSE(comm::MessageType_IsValid(5));
    EXPECT_FALSE(cs::MessageType_IsValid(9));
    EXPECT_EQ(cs::MessageType_Name(cs::REMOVE_COMPATIBILITY_FLAGS_RESPONSE), "REMOVE_COMPATIBILITY_FLAGS_RESPONSE");

    EXPECT_EQ(cs::MESSAGE_SORT, 4);
    EXPECT_EQ(web::MESSAGE_SORT, 2);
    EXPECT_EQ(comm::MESSAGE_SORT, 1);
    EXPECT_EQ(overlay::MESSAGE_SORT, 7);

    EXPECT_EQ(comm::GetUserStatsResponse_UserStat().GetTypeName(),
              "holvex.protocols.communication_service.GetUserStatsResponse.UserStat");
    EXPECT_EQ(overlay::ClientToOverlayRequest().GetTypeName(), "holvex.protocols.overlay_for_client.ClientToOverlayRequest");
    EXPECT_EQ(cs::LaunchElevatedRequest().GetTypeName(), "holvex.protocols.client_service.LaunchElevatedRequest");
}

} // namespace
