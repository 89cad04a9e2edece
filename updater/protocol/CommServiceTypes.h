#pragma once
// The values that the communication-service connection and its public face carry in their signals,
// and their registration with Qt so that the signals can cross threads.

#include "foundation/Optional.h"
#include "foundation/TracedError.h"
#include "updater/protocol/proto/holvex_communication_service.pb.h"
#include "updater/protocol/proto/holvex_overlay_for_client.pb.h"
#include "updater/protocol/proto/quv_pb.pb.h"

#include <QMetaType>

#include <cstdint>
#include <string>
#include <vector>

namespace holvex::service_message_interchange {

/// The sender's sequence number of a request (the header's oseq).
using SequenceNumberType = std::uint32_t;

using CloudSyncResult = protocols::communication_service::StorageSynchronizationFailureNotification_FailureReason;
using ConflictDetails = protocols::communication_service::StorageSynchronizationFailureNotification_ConflictDetails;
using QuotaExceededDetails =
    protocols::communication_service::StorageSynchronizationFailureNotification_QuotaExceededDetails;

/// Registers the signal argument types under every name the signals spell them with; safe to call
/// any number of times from any thread.
void registerCommServiceMetaTypes();

} // namespace holvex::service_message_interchange

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<std::uint8_t>)
Q_DECLARE_METATYPE(quv::protocols::pb::Header)
Q_DECLARE_METATYPE(holvex::fundamentals::Optional<std::uint64_t>)
Q_DECLARE_METATYPE(holvex::service_message_interchange::CloudSyncResult)
Q_DECLARE_METATYPE(holvex::fundamentals::Optional<holvex::service_message_interchange::ConflictDetails>)
Q_DECLARE_METATYPE(holvex::fundamentals::Optional<holvex::service_message_interchange::QuotaExceededDetails>)
Q_DECLARE_METATYPE(holvex::protocols::overlay_for_client::OverlayFrontendInitDataRequest)
Q_DECLARE_METATYPE(holvex::protocols::overlay_for_client::OverlayToClientRequest)
