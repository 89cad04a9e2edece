/*
 * Answers client-service requests: reply() derives the response type from the request's type,
 * fetches the shared key and leaves building and sending the message to the base class.
 */
#include "updater/protocol/ClientProtocolWriter.h"

#include "logging/LogTemplate.h"
#include "updater/protocol/proto/holvex_client_service.pb.h"

#include <utility>

namespace holvex::service_message_interchange {

namespace client_service = holvex::protocols::client_service;

std::uint32_t responseTypeFor(std::uint32_t requestType)
{
    switch (requestType) {
    case client_service::LAUNCH_ELEVATED_REQUEST:
    case client_service::FIX_DIRECTORY_PRIVILEGES_REQUEST:
    case client_service::CREATE_DIRECTORY_REQUEST:
    case client_service::QUERY_PROCESSES_INFO_REQUEST:
    case client_service::DELETE_SERVICE_REQUEST:
    case client_service::MOVE_AND_VERIFY_GLOBAL_DEPENDENCY_REQUEST:
    case client_service::KILL_PROCESS_REQUEST:
    case client_service::WRITE_VULKAN_REGISTRY_KEYS_REQUEST:
    case client_service::WAIT_FOR_EXIT_REQUEST:
    case client_service::SET_UP_HOLVEX_FILES_AND_DIRECTORIES_REQUEST:
    case client_service::UPDATE_VERSION_IN_REGISTRY_REQUEST:
    case client_service::DELETE_LOCK_FILES_REQUEST:
    case client_service::DELETE_STALE_LOCK_FILES_REQUEST:
    case client_service::REMOVE_COMPATIBILITY_FLAGS_REQUEST:
        // Relies on the protocol numbering a response directly after its request. A new request
        // type needs a case above as well, or it ends in the default branch.
        return requestType + 1;
    default:
        logging::logWarning("Unknown client_service header type: {}.", requestType);
        // reply() does not test for this value: the request is still answered, with this as the
        // response type.
        return client_service::UNKNOWN_MESSAGE;
    }
}

ClientProtocolWriter::ClientProtocolWriter(Poco::Net::StreamSocket& socket, SharedKeySource keySource,
                                           std::chrono::milliseconds sendTimeout)
    : GenericQuvPbWriter(socket, client_service::MESSAGE_SORT, sendTimeout), keySource_(std::move(keySource))
{
}

bool ClientProtocolWriter::reply(const quv::protocols::pb::Header& request, quv::protocols::pb::Header_Code code,
                                 const std::string& errorDescription)
{
    // Fetched anew for each reply and held only in this local, so no key stays in the writer
    // between messages.
    const fundamentals::Optional<security::RsaKey> key = sharedKey();
    return sendResponse(request, responseTypeFor(request.type()), code, errorDescription, key);
}

fundamentals::Optional<security::RsaKey> ClientProtocolWriter::sharedKey() const
{
    // Without a source the result is an empty Optional, which reply() passes on as it is.
    return keySource_ ? keySource_() : fundamentals::Optional<security::RsaKey>();
}

} // namespace holvex::service_message_interchange
