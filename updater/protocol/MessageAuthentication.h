#pragma once
// Message authentication on service connections: the sender puts the HMAC-SHA512 of the body, keyed
// with the text of the key shared with the service and written as 128 lower-case hexadecimal
// characters, into the header; the receiver computes it again and compares.

#include "updater/protocol/RsaKey.h"
#include "updater/protocol/proto/quv_pb.pb.h"

#include <string>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}

namespace holvex::service_message_interchange {

/// The HMAC-SHA512 of the content keyed with the key's whole text, as 128 lower-case hexadecimal
/// characters. Throws TracedError when OpenSSL cannot compute it.
std::string messageAuthenticationCode(std::string_view content, const security::RsaKey& key);

/// Sets the header's authentication code to the HMAC of the body, replacing any it had.
void signHeader(std::string_view body, const security::RsaKey& key, quv::protocols::pb::Header& header);

/// Whether the header's HMAC is that of the content (compared in constant time; case matters).
/// Logs why not: "Failed missing 'authentication_code' in '{}'.", "Failed missing 'hmac' value in
/// '{}'." or "Failed verification in message '{}'." with the message name (errors).
bool verifyMessageAuthentication(const quv::protocols::pb::Header& header, std::string_view content,
                                 const security::RsaKey& key, std::string_view messageName);

/// As above for a body that was parsed into the message: the HMAC may be that of the bytes that
/// arrived or that of the parsed message serialised again (peers sign either form).
bool verifyMessageAuthentication(const quv::protocols::pb::Header& header, std::string_view receivedBody,
                                 const google::protobuf::MessageLite& parsed, const security::RsaKey& key,
                                 std::string_view messageName);

} // namespace holvex::service_message_interchange
