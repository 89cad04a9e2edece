#pragma once
// The result code of a received reply, read so that a code this side does not know never passes
// for the default OK.

#include "updater/protocol/proto/quv_pb.pb.h"

#include <cstdint>

namespace holvex::service_message_interchange {

/// The code the reply carries: a known code as it is, an unknown one (kept by the parser among the
/// unknown fields) as its number, and OK (200) only when the header carries no code at all.
std::int32_t replyCode(const quv::protocols::pb::Header& header);

} // namespace holvex::service_message_interchange
