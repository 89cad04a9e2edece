/*
 * Declares signals that pass their arguments by value, so a receiver on another thread gets its
 * own copies through a queued connection. Values that may be missing travel as Optional.
 */
#pragma once
// The public face of the client of the desktop client's communication service: what it announces.
// The connection (CommServiceConnection) does the work; this class only declares the signals.

#include "updater/protocol/CommServiceTypes.h"

#include <QObject>

namespace holvex::service_message_interchange {

class AbstractCommServiceInterface : public QObject {
    Q_OBJECT
public:
    explicit AbstractCommServiceInterface(QObject* parent = nullptr);
    ~AbstractCommServiceInterface() override;

signals:
    void pusherMessageReceived(std::string type, std::string content, fundamentals::Optional<std::uint64_t> id);
    void progressNotificationReceived(std::uint32_t numerator, std::uint32_t denominator,
                                      fundamentals::Optional<std::string> clientId);
    void synchronizationSuccessReceived(std::string clientId);
    // String-based connections compare argument types as they are spelled here, so changing a
    // namespace prefix can break them without a compile error.
    void synchronizationFailedReceived(
        std::string clientId, service_message_interchange::CloudSyncResult failureReason,
        fundamentals::Optional<service_message_interchange::ConflictDetails> conflictDetails,
        fundamentals::Optional<service_message_interchange::QuotaExceededDetails> quotaExceededDetails);
    // CommServiceConnection reports its requests under the number of their first attempt, so a
    // resend under a new number does not change what is announced.
    void requestFailed(SequenceNumberType seqNum, std::string requestName);
    void requestSucceeded(SequenceNumberType seqNum, std::string requestName);
    void connected();
    void connectingFailed(error_handling::TracedError error);
    void disconnected();
    void overlayFrontendInitDataRequestReceived(
        SequenceNumberType sequenceNumber, protocols::overlay_for_client::OverlayFrontendInitDataRequest request);
    void overlayToClientRequestReceived(SequenceNumberType sequenceNumber,
                                        protocols::overlay_for_client::OverlayToClientRequest request);
};

} // namespace holvex::service_message_interchange
