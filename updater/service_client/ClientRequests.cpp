#include "updater/service_client/ClientRequests.h"

#include "logging/LogTemplate.h"
#include "updater/protocol/MessageAuthentication.h"

#include <Poco/Exception.h>

namespace holvex::service_message_interchange {
namespace {

using quv::protocols::pb::Header;

/// Sends the request; a request without a message has an empty body.
bool sendRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber, std::uint32_t type,
                 const google::protobuf::MessageLite* request, std::string_view failureText)
{
    try {
        std::string body;
        if (request != nullptr && !request->SerializeToString(&body)) {
            throw Poco::DataFormatException("the request could not be serialised");
        }
        const fundamentals::Optional<security::RsaKey> key = writer.sharedKey();
        writer.sendMessage(sequenceNumber, fundamentals::Optional<std::uint32_t>(), type, body,
                           fundamentals::Optional<Header::Code>(), std::string(), key);
        return true;
    } catch (const Poco::Exception& exception) {
        logging::logError(exception, "{}", failureText);
    } catch (const std::exception& exception) {
        logging::logError("{}: {}", failureText, exception.what());
    }
    return false;
}

bool parseResponse(const Body& body, const Header& header, google::protobuf::MessageLite& message,
                   std::string_view name, const SharedKeySource& keySource)
{
    const fundamentals::Optional<security::RsaKey> key = keySource ? keySource() : fundamentals::Optional<security::RsaKey>();
    const std::size_t size = header.size();
    if (body.size() < size) {
        logging::logWarning("Failed parsing {} because header.size()=={} and contentBuffer.size()=={}", name, size,
                            body.size());
        return false;
    }
    const std::string_view content(reinterpret_cast<const char*>(body.data()), size);
    if (!message.ParseFromArray(content.data(), static_cast<int>(content.size()))) {
        logging::logWarning("Failed parsing in '{}'.", name);
        return false;
    }
    if (!key) {
        logging::logWarning("Failed verification in message '{}'.", name);
        return false;
    }
    return verifyMessageAuthentication(header, content, message, *key, name);
}

template <typename Message>
fundamentals::Optional<Message> parseOptional(const Body& body, const Header& header, std::string_view name,
                                              const SharedKeySource& keySource)
{
    Message message;
    if (!parseResponse(body, header, message, name, keySource)) {
        return {};
    }
    return fundamentals::Optional<Message>(std::move(message));
}

} // namespace

bool sendLaunchElevatedRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber,
                               const std::string& executablePath, const std::string& arguments,
                               const std::string& workingDirectory, bool elevated, bool allowSystemImpersonation)
{
    client_service::LaunchElevatedRequest request;
    request.set_executable_path(executablePath);
    request.set_arguments(arguments);
    request.set_working_directory(workingDirectory);
    request.set_elevated(elevated);
    request.set_allow_system_impersonation(allowSystemImpersonation);
    return sendRequest(writer, sequenceNumber, client_service::LAUNCH_ELEVATED_REQUEST, &request,
                       "Error sending LaunchElevatedRequest");
}

bool sendFixDirectoryPrivilegesRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber,
                                       const std::string& directory)
{
    client_service::FixDirectoryPrivilegesRequest request;
    request.set_directory_path(directory);
    return sendRequest(writer, sequenceNumber, client_service::FIX_DIRECTORY_PRIVILEGES_REQUEST, &request,
                       "Error sending FixDirectoryPrivilegesRequest");
}

bool sendCreateDirectoryRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber,
                                const std::string& directory)
{
    client_service::CreateDirectoryRequest request;
    request.set_directory_path(directory);
    return sendRequest(writer, sequenceNumber, client_service::CREATE_DIRECTORY_REQUEST, &request,
                       "Error sending CreateDirectoryRequest");
}

bool sendQueryProcessesInfoRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber,
                                   const std::vector<std::uint32_t>& pids)
{
    client_service::QueryProcessesInfoRequest request;
    for (const auto pid : pids) {
        request.add_pids(pid);
    }
    return sendRequest(writer, sequenceNumber, client_service::QUERY_PROCESSES_INFO_REQUEST, &request,
                       "Error sending QueryProcessesInfoRequest");
}

bool sendDeleteServiceRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber, const std::string& name)
{
    client_service::DeleteServiceRequest request;
    request.set_service_name(name);
    return sendRequest(writer, sequenceNumber, client_service::DELETE_SERVICE_REQUEST, &request,
                       "Error sending DeleteServiceRequest.");
}

bool sendMoveAndVerifyGlobalDependencyRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber,
                                              const std::string& source, const std::string& target,
                                              const std::string& signature)
{
    client_service::MoveAndVerifyGlobalDependencyRequest request;
    request.set_source_path(source);
    request.set_target_path(target);
    request.set_signature(signature);
    return sendRequest(writer, sequenceNumber, client_service::MOVE_AND_VERIFY_GLOBAL_DEPENDENCY_REQUEST, &request,
                       "Error sending MoveAndVerifyGlobalDependencyRequest");
}

bool sendKillProcessRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber, std::uint32_t pid)
{
    client_service::KillProcessRequest request;
    request.set_pid(pid);
    return sendRequest(writer, sequenceNumber, client_service::KILL_PROCESS_REQUEST, &request,
                       "Error sending KillProcessRequest.");
}

bool sendWriteVulkanRegistryKeysRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber)
{
    return sendRequest(writer, sequenceNumber, client_service::WRITE_VULKAN_REGISTRY_KEYS_REQUEST,
                       nullptr, "Error sending WriteVulkanRegistryKeysRequest.");
}

bool sendWaitForExitRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber, std::uint32_t pid)
{
    client_service::WaitForExitRequest request;
    request.set_pid(pid);
    return sendRequest(writer, sequenceNumber, client_service::WAIT_FOR_EXIT_REQUEST, &request,
                       "Error sending WaitForExitRequest.");
}

bool sendSetUpHolvexFilesAndDirectoriesRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber)
{
    return sendRequest(writer, sequenceNumber, client_service::SET_UP_HOLVEX_FILES_AND_DIRECTORIES_REQUEST,
                       nullptr,
                       "Error sending SetUpHolvexFilesAndDirectoriesRequest.");
}

bool sendUpdateVersionInRegistryRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber)
{
    return sendRequest(writer, sequenceNumber, client_service::UPDATE_VERSION_IN_REGISTRY_REQUEST,
                       nullptr, "Error sending UpdateVersionInRegistryRequest.");
}

bool sendDeleteLockFilesRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber,
                                const std::vector<std::string>& lockFiles)
{
    client_service::DeleteLockFilesRequest request;
    for (const auto& file : lockFiles) {
        request.add_lock_files(file);
    }
    return sendRequest(writer, sequenceNumber, client_service::DELETE_LOCK_FILES_REQUEST, &request,
                       "Error sending DeleteClientLockFileRequest.");
}

bool sendDeleteStaleLockFilesRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber)
{
    return sendRequest(writer, sequenceNumber, client_service::DELETE_STALE_LOCK_FILES_REQUEST,
                       nullptr, "Error sending DeleteStaleLockFilesRequest.");
}

bool sendRemoveCompatibilityFlagsRequest(ClientProtocolWriter& writer, std::uint32_t sequenceNumber)
{
    return sendRequest(writer, sequenceNumber, client_service::REMOVE_COMPATIBILITY_FLAGS_REQUEST,
                       nullptr,
                       "Error sending RemoveCompatibilityFlagsRequest.");
}

bool parseLaunchElevatedResponse(const Body& body, const Header& header,
                                 client_service::LaunchElevatedResponse& response, const SharedKeySource& keySource)
{
    return parseResponse(body, header, response, "LaunchElevatedResponse", keySource);
}

bool parseQueryProcessesInfoResponse(const Body& body, const Header& header,
                                     client_service::QueryProcessesInfoResponse& response,
                                     const SharedKeySource& keySource)
{
    return parseResponse(body, header, response, "QueryProcessesInfoResponse", keySource);
}

bool parseDeleteServiceResponse(const Body& body, const Header& header, client_service::DeleteServiceResponse& response,
                                const SharedKeySource& keySource)
{
    return parseResponse(body, header, response, "DeleteServiceResponse", keySource);
}

fundamentals::Optional<client_service::MoveAndVerifyGlobalDependencyResponse>
parseMoveAndVerifyGlobalDependencyResponse(const Body& body, const Header& header, const SharedKeySource& keySource)
{
    return parseOptional<client_service::MoveAndVerifyGlobalDependencyResponse>(
        body, header, "MoveAndVerifyGlobalDependencyResponse", keySource);
}

fundamentals::Optional<client_service::KillProcessResponse>
parseKillProcessResponse(const Body& body, const Header& header, const SharedKeySource& keySource)
{
    return parseOptional<client_service::KillProcessResponse>(body, header, "KillProcessResponse", keySource);
}

fundamentals::Optional<client_service::WaitForExitResponse>
parseWaitForExitResponse(const Body& body, const Header& header, const SharedKeySource& keySource)
{
    return parseOptional<client_service::WaitForExitResponse>(body, header, "WaitForExitResponse", keySource);
}

fundamentals::Optional<client_service::RemoveCompatibilityFlagsResponse>
parseRemoveCompatibilityFlagsResponse(const Body& body, const Header& header, const SharedKeySource& keySource)
{
    return parseOptional<client_service::RemoveCompatibilityFlagsResponse>(body, header,
                                                                            "RemoveCompatibilityFlagsResponse", keySource);
}

} // namespace holvex::service_message_interchange
