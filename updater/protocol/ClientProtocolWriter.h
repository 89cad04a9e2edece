#pragma once
// The writer of the client service's connections (sort 4) and the pairing of its request and
// response types.

#include "updater/protocol/GenericQuvPbWriter.h"
#include "updater/protocol/SharedServiceKey.h"

#include <cstdint>

namespace holvex::service_message_interchange {

/// The response type of a client-service request type: the number above each request type. Any
/// other number logs "Unknown client_service header type: {}." (warning) and gives 0.
std::uint32_t responseTypeFor(std::uint32_t requestType);

class ClientProtocolWriter : public internals::GenericQuvPbWriter {
public:
    /// Writes with sort 4; replies are signed with the key the source hands out at the moment of
    /// use, and the key is wiped right after.
    explicit ClientProtocolWriter(Poco::Net::StreamSocket& socket, SharedKeySource keySource = loadSharedServiceKey,
                                  std::chrono::milliseconds sendTimeout = defaultSendTimeout);

    /// Answers the request with the response type of its type, signed with the shared key.
    bool reply(const quv::protocols::pb::Header& request, quv::protocols::pb::Header_Code code,
               const std::string& errorDescription) override;

    /// The shared key for one message.
    fundamentals::Optional<security::RsaKey> sharedKey() const;

private:
    SharedKeySource keySource_;
};

} // namespace holvex::service_message_interchange
