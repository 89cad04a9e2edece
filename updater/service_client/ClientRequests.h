#pragma once
// The client service's request senders and response parsers: each sender builds one request,
// writes it framed and signed with the shared key, and answers whether it was written; each parser
// checks the body's size against the header, parses the message and verifies its authentication
// code. Neither ever throws; failures are logged.
#include "foundation/Optional.h"
#include "updater/protocol/ClientProtocolWriter.h"
#include "updater/protocol/proto/holvex_client_service.pb.h"
#include "updater/protocol/proto/quv_pb.pb.h"
#include <cstdint>
#include <string>
#include <vector>

namespace holvex::service_message_interchange {

namespace client_service = holvex::protocols::client_service;
using Body = std::vector<std::uint8_t>;

bool sendLaunchElevatedRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber,
                               const std::string& executablePath, const std::string& arguments,
                               const std::string& workingDirectory, bool elevated, bool allowSystemImpersonation);
bool sendFixDirectoryPrivilegesRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber,
                                       const std::string& directory);
bool sendCreateDirectoryRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber,
                                const std::string& directory);
bool sendQueryProcessesInfoRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber,
                                   const std::vector<std::uint32_t>& pids);
bool sendDeleteServiceRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber, const std::string& name);
bool sendMoveAndVerifyGlobalDependencyRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber,
                                              const std::string& source, const std::string& target,
                                              const std::string& signature);
bool sendKillProcessRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber, std::uint32_t pid);
bool sendWriteVulkanRegistryKeysRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber);
bool sendWaitForExitRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber, std::uint32_t pid);
bool sendSetUpHolvexFilesAndDirectoriesRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber);
bool sendUpdateVersionInRegistryRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber);
bool sendDeleteLockFilesRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber,
                                const std::vector<std::string>& lockFiles);
bool sendDeleteStaleLockFilesRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber);
bool sendRemoveCompatibilityFlagsRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber);

bool parseLaunchElevatedResponse(const Body& body, const quv::protocols::pb::Header& header,
                                 client_service::LaunchElevatedResponse& response,
                                 const SharedKeySource& keySource = loadSharedServiceKey);
bool parseQueryProcessesInfoResponse(const Body& body, const quv::protocols::pb::Header& header,
                                     client_service::QueryProcessesInfoResponse& response,
                                     const SharedKeySource& keySource = loadSharedServiceKey);
bool parseDeleteServiceResponse(const Body& body, const quv::protocols::pb::Header& header,
                                client_service::DeleteServiceResponse& response,
                                const SharedKeySource& keySource = loadSharedServiceKey);
fundamentals::Optional<client_service::MoveAndVerifyGlobalDependencyResponse>
parseMoveAndVerifyGlobalDependencyResponse(const Body& body, const quv::protocols::pb::Header& header,
                                           const SharedKeySource& keySource = loadSharedServiceKey);
fundamentals::Optional<client_service::KillProcessResponse>
parseKillProcessResponse(const Body& body, const quv::protocols::pb::Header& header,
                         const SharedKeySource& keySource = loadSharedServiceKey);
fundamentals::Optional<client_service::WaitForExitResponse>
parseWaitForExitResponse(const Body& body, const quv::protocols::pb::Header& header,
                         const SharedKeySource& keySource = loadSharedServiceKey);
fundamentals::Optional<client_service::RemoveCompatibilityFlagsResponse>
parseRemoveCompatibilityFlagsResponse(const Body& body, const quv::protocols::pb::Header& header,
                                      const SharedKeySource& keySource = loadSharedServiceKey);

} // namespace holvex::service_message_interchange
