#pragma once
// The long-lived loopback connection to the desktop client's communication service: it starts the
// service when needed, reconnects on a thread of its own, sends queued requests with fresh sequence
// numbers, keeps each request until its answer comes and sends it again when it does not.

#include "foundation/time/Clock.h"
#include "foundation/Optional.h"
#include "foundation/time/Waiting.h"
#include "updater/protocol/CommServiceTypes.h"
#include "updater/protocol/GenericQuvPbReader.h"
#include "updater/protocol/RequestCoordinator.h"
#include "updater/protocol/ServiceController.h"
#include "updater/protocol/SharedServiceKey.h"

#include <Poco/Net/StreamSocket.h>

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace Poco {
class Thread;
}

namespace holvex::service_message_interchange {

/// A message waiting to be sent to the communication service.
struct OutgoingMessage {
    /// Used in log lines and signals.
    std::string name;
    /// Writes the request with the oseq; false when it could not be written.
    std::function<bool(SequenceNumberType)> send;
    /// Present when the request expects an answer.
    fundamentals::Optional<AnswerHandler> answerHandler;
    /// How long the answer may take, in milliseconds.
    std::int64_t answerTimeout = 0;
    /// How often the request is sent again when its answer does not come.
    std::uint8_t attemptsLeft = 0;
    /// The oseq of the first attempt (0 until it was sent).
    SequenceNumberType firstOseq = 0;
    /// Send with firstOseq instead of a fresh oseq.
    bool sendWithFirstOseq = false;
};

/// What the connection reaches and waits with.
struct CommServiceConnectionSettings {
    /// The service's TCP port on 127.0.0.1.
    std::uint16_t port = 0;
    std::uint8_t reconnectAttempts = 3;
    std::int64_t reconnectIntervalMilliseconds = 1000;
    /// Fresh oseq values are drawn uniformly from this range.
    SequenceNumberType lowestOseq = 1;
    SequenceNumberType highestOseq = 0xFFFFFFFFu;
    /// Whether a user is signed in; nothing is sent or resent while none is.
    std::function<bool()> isUserSignedIn = [] { return true; };
    /// Starts the service as a plain process (the last reconnect attempt's way); false on failure.
    std::function<bool()> startProcess;
    /// Signs the requests when it hands out a key; unset, requests go unsigned.
    SharedKeySource keySource;
    std::chrono::milliseconds connectTimeout{1000};
    /// How long a connection attempt waits for the connection lock.
    std::chrono::milliseconds lockWaitTimeout{10000};
    /// How long a read of a packet whose bytes are arriving may take.
    std::chrono::milliseconds receiveTimeout{1000};
    /// How often the socket reactor checks the pending requests' time-outs.
    std::chrono::milliseconds tickPeriod{50};
    /// Judges the answers' time-outs and the lock wait; must outlive the connection.
    const fundamentals::SimpleClock* clock = &fundamentals::steadyClock();
    /// Sleeps the reconnect interval and the lock wait's polls.
    fundamentals::SleepFunction sleep = fundamentals::sleepOnSteadyClock;
};

namespace internals {

class CommServiceSocketReactor;

class CommServiceConnection : public QObject {
    Q_OBJECT
public:
    /// The controller starts the service and must outlive the connection. Nothing connects before
    /// startReconnectThread.
    CommServiceConnection(service_library::ServiceController& controller, CommServiceConnectionSettings settings,
                          QObject* parent = nullptr);
    /// Stops: ends a reconnection under way, the reactor and the socket.
    ~CommServiceConnection() override;

    /// Appends the message to the outgoing queue; it goes out when the socket is writable.
    void queueMessage(OutgoingMessage message);
    /// A request of the communication service (sort 1) with the type and body, as a message.
    OutgoingMessage makeRequest(std::string name, std::uint32_t type, std::string body,
                                fundamentals::Optional<AnswerHandler> answerHandler, std::chrono::milliseconds answerTimeout,
                                std::uint8_t attempts);

    bool isConnected() const noexcept { return connected_; }
    /// Sends nothing more and makes reconnection give up.
    void stop();

signals:
    /// A packet that answers no pending request.
    void messageReceived(quv::protocols::pb::Header header, std::vector<std::uint8_t> buffer);
    void connected();
    void connectingFailed(error_handling::TracedError error);
    void disconnected();
    void requestFailed(SequenceNumberType originalSeqNum, std::string requestName);
    void requestSucceeded(SequenceNumberType originalSeqNum, std::string requestName);
    void overlayFrontendInitDataRequestReceived(
        SequenceNumberType sequenceNumber, protocols::overlay_for_client::OverlayFrontendInitDataRequest request);
    void overlayToClientRequestReceived(SequenceNumberType sequenceNumber,
                                        protocols::overlay_for_client::OverlayToClientRequest request);

public slots:
    /// The attempt with this oseq got no answer: send the request again while attempts are left.
    void queueResendMessage(SequenceNumberType seqNum);
    /// Sends the queued messages, front first, until the queue is empty or a send fails.
    void sendMessages();
    /// Reconnects on the thread "Comm Service Reconnect" unless a reconnection is under way.
    void startReconnectThread();

private:
    using ConnectionLock = std::unique_lock<std::recursive_timed_mutex>;

    void startService(bool asWindowsService);
    void connectSocket();
    void attemptConnection(bool asWindowsService);
    /// True when connected, false when the connection stopped meanwhile; throws when every attempt
    /// failed.
    bool reconnect(std::uint8_t attempts, std::int64_t intervalMilliseconds);
    void runReconnectThread();
    void joinEndedReconnectThreads();
    /// Sends one message; false when it stays unsent.
    bool sendMessage(OutgoingMessage& message);
    SequenceNumberType freshOseq();
    bool writeMessage(SequenceNumberType oseq, std::uint32_t type, const std::string& body);

    void startSocketReactor();
    void stopSocketReactor();
    void enableWritableNotification();
    void removeReactorHandlers();

    /// Takes the connection lock on the reactor's thread; false when the reactor is being stopped
    /// meanwhile (whoever stops it holds the lock and waits for this thread).
    bool lockOnReactorThread(ConnectionLock& lock);
    void onSocketReadable();
    void onSocketWritable();
    void onConnectionLost();
    void onTick();
    void routePacket(const quv::protocols::pb::Header& header, const std::vector<std::uint8_t>& body);

    service_library::ServiceController& controller_;
    CommServiceConnectionSettings settings_;

    std::recursive_timed_mutex connectionLock_;
    std::deque<OutgoingMessage> outgoing_;
    /// The requests sent and awaiting their answers, by the oseq they were sent with.
    std::map<SequenceNumberType, OutgoingMessage> awaitingAnswer_;
    RequestCoordinator coordinator_;
    Poco::Net::StreamSocket socket_;
    std::unique_ptr<GenericQuvPbReader> reader_;
    std::unique_ptr<CommServiceSocketReactor> reactor_;
    std::unique_ptr<Poco::Thread> reactorThread_;
    std::unique_ptr<Poco::Thread> reconnectThread_;
    /// A reconnect thread that asked for the next reconnection while announcing its outcome.
    std::unique_ptr<Poco::Thread> endedReconnectThread_;
    std::atomic<bool> reconnecting_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> reactorStopped_{true};
    std::mt19937 random_;
};

} // namespace internals

} // namespace holvex::service_message_interchange
