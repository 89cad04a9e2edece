/*
 * Keeps a TCP connection to a service on this machine and matches answers to requests. Messages
 * wait in outgoing_ until the reactor reports the socket writable; those with an answer handler
 * are then kept in awaitingAnswer_ under their sequence number, until routePacket() takes them for
 * an answer or queueResendMessage() for a time-out. A lost connection starts a thread that
 * replaces socket and reactor. connectionLock_ guards this state and must be recursive, because
 * handlers holding it call methods that lock it again. stopSocketReactor() joins the reactor's
 * thread under that lock, so handlers there must not wait for it without limit.
 */
#include "updater/protocol/CommServiceConnection.h"

#include "logging/LogTemplate.h"
#include "updater/protocol/CommServiceSocketReactor.h"
#include "updater/protocol/GenericQuvPbWriter.h"
#include "updater/protocol/HeaderCode.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Thread.h>
#include <Poco/Timespan.h>

#include <fmt/format.h>

#include <utility>

namespace holvex::service_message_interchange::internals {

namespace {

constexpr const char* reconnectThreadName = "Comm Service Reconnect";
constexpr const char* reactorThreadName = "Comm Service Reactor";
// How long startReconnectThread tries for the connection lock before it takes a reconnection for
// under way, and how long the reactor's handlers wait for it per round.
constexpr std::chrono::milliseconds reconnectLockWait{100};
constexpr std::chrono::milliseconds reactorLockRound{20};
constexpr std::chrono::milliseconds lockPollInterval{10};

bool answeredWithSuccess(const quv::protocols::pb::Header& header)
{
    // An unknown code reads as the field's default, OK, through code(): only its number tells.
    const std::int32_t code = replyCode(header);
    return code == quv::protocols::pb::Header_Code_OK || code == quv::protocols::pb::Header_Code_ACCEPTED;
}

/// The header as an answer's handler gets it: one whose code this side does not know shows
/// UNKNOWN_RESPONSE instead of the default OK (its number stays among the unknown fields).
quv::protocols::pb::Header handedHeader(const quv::protocols::pb::Header& header)
{
    quv::protocols::pb::Header handed(header);
    // If a reply carried a number the enum lacks, say 999, replyCode() would give 999 but code()
    // the default OK. The two differ, and the copy is marked.
    if (replyCode(header) != static_cast<std::int32_t>(header.code())) {
        handed.set_code(quv::protocols::pb::Header_Code_UNKNOWN_RESPONSE);
    }
    return handed;
}

} // namespace

// coordinator_ takes its clock from settings_, which therefore has to be declared before it in the
// class.
CommServiceConnection::CommServiceConnection(service_library::ServiceController& controller,
                                             CommServiceConnectionSettings settings, QObject* parent)
    : QObject(parent),
      controller_(controller),
      settings_(std::move(settings)),
      coordinator_(*settings_.clock),
      random_(std::random_device{}())
{
    registerCommServiceMetaTypes();
    // Direct: the coordinator announces time-outs on the reactor's thread, which holds the lock.
    connect(&coordinator_, &RequestCoordinator::requestTimedOut, this, &CommServiceConnection::queueResendMessage,
            Qt::DirectConnection);
}

CommServiceConnection::~CommServiceConnection()
{
    stop();
    // First the reactor, so that a lost connection can start no further reconnection; then the
    // reconnection under way, which gives up now; then what it may have opened meanwhile.
    {
        ConnectionLock lock(connectionLock_);
        stopSocketReactor();
    }
    // Joined without holding the lock: reconnect() waits for it with no limit, so a join under the
    // lock might never end.
    for (auto* thread : {&reconnectThread_, &endedReconnectThread_}) {
        if (*thread) {
            (*thread)->join();
        }
    }
    ConnectionLock lock(connectionLock_);
    stopSocketReactor();
    socket_.close();
}

// Only raises the flag. A reconnection notices it between its steps, or after its current sleep;
// closing the socket and joining the threads is left to the destructor.
void CommServiceConnection::stop()
{
    stopping_ = true;
}

OutgoingMessage CommServiceConnection::makeRequest(std::string name, std::uint32_t type, std::string body,
                                                   fundamentals::Optional<AnswerHandler> answerHandler,
                                                   std::chrono::milliseconds answerTimeout, std::uint8_t attempts)
{
    OutgoingMessage message;
    message.name = std::move(name);
    // The closure owns the body, so a resend can write it again. It also holds this, so the
    // message must not be sent after the connection is gone.
    message.send = [this, type, body = std::move(body)](SequenceNumberType oseq) {
        return writeMessage(oseq, type, body);
    };
    message.answerHandler = std::move(answerHandler);
    message.answerTimeout = answerTimeout.count();
    // Counts the resends, not the sends: with 2, a request that is never answered is written three
    // times before it is reported as failed.
    message.attemptsLeft = attempts;
    return message;
}

// Writes nothing itself: sendMessages() does that later on the reactor's thread, so the caller
// learns nothing here about success.
void CommServiceConnection::queueMessage(OutgoingMessage message)
{
    ConnectionLock lock(connectionLock_);
    outgoing_.push_back(std::move(message));
    // Without a reactor the queue waits for the next connection, which sends it.
    if (reactor_) {
        reactor_->enableWritableNotification();
    }
}

void CommServiceConnection::startService(bool asWindowsService)
{
    if (controller_.isRunning()) {
        return;
    }
    logging::logInformation("Starting Communication Service.");
    if (asWindowsService) {
        if (!controller_.start()) {
            throw error_handling::TracedError("Service manager could not start the service!");
        }
    } else if (!settings_.startProcess || !settings_.startProcess()) {
        throw error_handling::TracedError("Service manager could not start the process!");
    }
}

void CommServiceConnection::connectSocket()
{
    logging::logInformation("Connecting to Communication Service.");
    try {
        // Poco::Timespan counts in microseconds, hence the cast: a time-out of 2 s is passed as
        // 2000000.
        socket_.connect(Poco::Net::SocketAddress("127.0.0.1", settings_.port),
                        Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(settings_.connectTimeout)
                                           .count()));
    } catch (const Poco::Exception& exception) {
        throw error_handling::TracedError(exception, "Unable to establish socket connection!");
    }
}

void CommServiceConnection::attemptConnection(bool asWindowsService)
{
    if (stopping_) {
        return;
    }
    ConnectionLock lock(connectionLock_, std::defer_lock);
    if (!lock.try_lock()) {
        // Polled instead of waiting in one go, so that stop() can end the wait early.
        fundamentals::waitUntil([this, &lock] { return stopping_ || lock.try_lock(); }, *settings_.clock,
                                lockPollInterval, settings_.lockWaitTimeout, settings_.sleep);
        if (!lock.owns_lock()) {
            return;
        }
    }
    // The old connection's answers can no longer come: their requests have failed.
    std::map<SequenceNumberType, OutgoingMessage> unanswered;
    // Emptied before the signals go out, so receivers find no request of the old connection still
    // waiting. Messages in outgoing_ were not sent yet; they stay and go out over the new
    // connection.
    unanswered.swap(awaitingAnswer_);
    // Cleared along with the map, or the coordinator would go on timing requests whose messages
    // are gone.
    coordinator_.clear();
    connected_ = false;
    for (const auto& [oseq, message] : unanswered) {
        logging::logWarning("Request {} [original oseq: {}; last attempt's oseq: {}] lost its connection!",
                            message.name, message.firstOseq, oseq);
        emit requestFailed(message.firstOseq, message.name);
    }
    // The reactor's thread works on this socket, so it has to end before the socket is closed.
    stopSocketReactor();
    socket_.close();
    if (!stopping_) {
        startService(asWindowsService);
    }
    if (!stopping_) {
        connectSocket();
    }
    // A stop may have come while the socket was connecting; what was just opened is closed again
    // before a reactor is put on it.
    if (stopping_) {
        socket_.close();
        return;
    }
    if (reactorStopped_) {
        startSocketReactor();
    }
    // Set after the reactor has started, but its handlers cannot act in between: they need the
    // lock, which is held until this method returns.
    connected_ = true;
    logging::logInformation("Reconnected to Communication Service successfully!");
}

// Makes the given number of attempts and sleeps between them, but not after the last. With 3, the
// first two start a Windows service and the third a plain process; if that fails too, the next
// round finds 0 and throws. With 0 it throws at once. False means that the reconnection was
// stopped.
bool CommServiceConnection::reconnect(std::uint8_t attempts, std::int64_t intervalMilliseconds)
{
    {
        ConnectionLock lock(connectionLock_);
        stopSocketReactor();
    }
    const std::uint8_t configuredAttempts = attempts;
    for (;;) {
        if (attempts == 0) {
            // The number made, not the number left (which is always 0 here).
            throw error_handling::TracedError(fmt::format(
                "Failed to reconnect to Communication Service after {} attempts with reconnect interval {}ms.",
                configuredAttempts, intervalMilliseconds));
        }
        try {
            // The last attempt starts the service as a plain process.
            attemptConnection(attempts > 1);
            if (stopping_) {
                logging::logInformation("Reconnecting to Communication Service aborted.");
                return false;
            }
            return true;
        } catch (const error_handling::TracedError& error) {
            logging::logError("Reconnect attempt failed (attempts left: {})! {}", attempts, error.message());
        } catch (const std::exception& error) {
            logging::logError("Reconnect attempt failed (attempts left: {})! {}.", attempts, error.what());
        }
        --attempts;
        if (attempts != 0) {
            settings_.sleep(std::chrono::milliseconds(intervalMilliseconds));
        }
    }
}

// Catches what reconnect() throws, since nothing above this function on the thread would handle
// it. An aborted reconnection leaves both reconnected and failure unset and announces nothing.
void CommServiceConnection::runReconnectThread()
{
    bool reconnected = false;
    std::unique_ptr<error_handling::TracedError> failure;
    try {
        reconnected = reconnect(settings_.reconnectAttempts, settings_.reconnectIntervalMilliseconds);
    } catch (const error_handling::TracedError& error) {
        logging::logError("Error reconnecting to Communication Service: {}", error.message());
        // Copied, because the caught exception ends with this handler while the signal is emitted
        // later.
        failure = std::make_unique<error_handling::TracedError>(error);
    } catch (const std::exception& error) {
        logging::logError("Error reconnecting to Communication Service: {}", error.what());
        failure = std::make_unique<error_handling::TracedError>(error, "Error reconnecting to Communication Service!");
    }
    // Cleared first, so that a receiver may start the next reconnection at once.
    reconnecting_ = false;
    if (reconnected) {
        emit connected();
    } else if (failure) {
        emit connectingFailed(*failure);
    }
}

void CommServiceConnection::startReconnectThread()
{
    ConnectionLock lock(connectionLock_, std::defer_lock);
    if (!lock.try_lock_for(reconnectLockWait) || reconnecting_) {
        logging::logInformation("Reconnecting to Communication Service is already in progress.");
        return;
    }
    joinEndedReconnectThreads();
    // Set before the thread starts: runReconnectThread() clears it, and setting it afterwards
    // could undo that and block later reconnections.
    reconnecting_ = true;
    try {
        reconnectThread_ = std::make_unique<Poco::Thread>(reconnectThreadName);
        reconnectThread_->startFunc([this] { runReconnectThread(); });
    } catch (const std::exception&) {
        // Rolls both back, so that the next call can try again.
        reconnectThread_.reset();
        reconnecting_ = false;
        emit connectingFailed(error_handling::TracedError("Error starting thread to reconnect to Communication Service!"));
    }
}

void CommServiceConnection::joinEndedReconnectThreads()
{
    // The reconnections have ended (reconnecting_ is clear); only their threads may still be
    // announcing the outcome. One that asks for the next reconnection cannot join itself: it is
    // joined by the next call or the destructor.
    Poco::Thread* const current = Poco::Thread::current();
    if (endedReconnectThread_ && endedReconnectThread_.get() != current) {
        endedReconnectThread_->join();
        endedReconnectThread_.reset();
    }
    if (reconnectThread_) {
        if (reconnectThread_.get() == current) {
            // The slot is free here: this thread cannot be both objects, so an earlier ended one
            // was joined and reset above.
            endedReconnectThread_ = std::move(reconnectThread_);
        } else {
            reconnectThread_->join();
            reconnectThread_.reset();
        }
    }
}

// Both bounds can be drawn. The range must not contain 0, which sendMessage() and writeMessage()
// take to mean no number. Called with the connection lock held, which also protects random_.
SequenceNumberType CommServiceConnection::freshOseq()
{
    std::uniform_int_distribution<SequenceNumberType> distribution(settings_.lowestOseq, settings_.highestOseq);
    return distribution(random_);
}

// Turns an exception into false, which makes sendMessages() stop and keep the message. The key is
// fetched per message, and oseq 0 is passed on as an empty Optional.
bool CommServiceConnection::writeMessage(SequenceNumberType oseq, std::uint32_t type, const std::string& body)
{
    try {
        GenericQuvPbWriter writer(socket_, protocols::communication_service::MESSAGE_SORT);
        fundamentals::Optional<security::RsaKey> key;
        if (settings_.keySource) {
            key = settings_.keySource();
        }
        writer.sendMessage(oseq != 0 ? fundamentals::Optional<std::uint32_t>(oseq) : fundamentals::Optional<std::uint32_t>(),
                           {}, type, body, {}, std::string(), key);
        return true;
    } catch (const std::exception& error) {
        logging::logError("Writing message of type {} to Communication Service failed: {}", type, error.what());
        return false;
    }
}

bool CommServiceConnection::sendMessage(OutgoingMessage& message)
{
    if (settings_.isUserSignedIn && !settings_.isUserSignedIn()) {
        logging::logWarning("User is logged out. Message '{}' will not be sent.", message.name);
        // True although nothing was sent: sendMessages() then removes the message instead of
        // letting it hold up those behind it.
        return true;
    }
    // A message that expects no answer goes out without a number, unless it is to be sent with its
    // first one.
    SequenceNumberType oseq = 0;
    if (message.sendWithFirstOseq) {
        oseq = message.firstOseq;
    } else if (message.answerHandler) {
        oseq = freshOseq();
    }
    logging::logInformation("Sending {} [oseq: {}] to Communication Service.", message.name, oseq);
    if (!message.send || !message.send(oseq)) {
        return false;
    }
    // Kept from the first successful send. If a request goes out as 5001 and again as 7310, the
    // signals still report 5001.
    if (message.firstOseq == 0) {
        message.firstOseq = oseq;
    }
    if (message.answerHandler) {
        // Registered after the write. No answer can slip in between, because reading needs the
        // lock that is held here.
        coordinator_.addRequest(oseq, *message.answerHandler, settings_.clock->now(),
                                std::chrono::milliseconds(message.answerTimeout));
        awaitingAnswer_.emplace(oseq, message);
    }
    return true;
}

void CommServiceConnection::sendMessages()
{
    ConnectionLock lock(connectionLock_);
    try {
        while (!outgoing_.empty()) {
            // Removed from the queue only after a successful write, so a message that fails stays
            // first and the order is kept.
            if (!sendMessage(outgoing_.front())) {
                break;
            }
            outgoing_.pop_front();
        }
    } catch (const std::exception& error) {
        logging::logError("Error while sending messages to Comm Service: {}", error.what());
    }
}

// Runs inside checkTimeouts() on the reactor's thread. The request leaves awaitingAnswer_ first
// and then either fails for good or goes to the end of the queue.
void CommServiceConnection::queueResendMessage(SequenceNumberType seqNum)
{
    ConnectionLock lock(connectionLock_);
    const auto kept = awaitingAnswer_.find(seqNum);
    if (kept == awaitingAnswer_.end()) {
        return;
    }
    OutgoingMessage message = std::move(kept->second);
    awaitingAnswer_.erase(kept);
    if (message.attemptsLeft == 0) {
        logging::logError("Request {} [original oseq: {}; last attempt's oseq: {}] failed!", message.name,
                          message.firstOseq, seqNum);
        emit requestFailed(message.firstOseq, message.name);
        return;
    }
    // Without a callback the user counts as signed in.
    const bool signedIn = !settings_.isUserSignedIn || settings_.isUserSignedIn();
    if (stopping_ || !signedIn || !connected_) {
        const char* reason = stopping_ ? "The connection is stopping"
                                       : (!signedIn ? "User is logged out" : "No connection to CommunicationService");
        logging::logWarning("{}. Message '{}' will not be resent.", reason, message.name);
        emit requestFailed(message.firstOseq, message.name);
        return;
    }
    logging::logWarning("Queuing request {} [original oseq: {}; previous oseq: {}] to be resent. Attempts left: {}.",
                        message.name, message.firstOseq, seqNum, message.attemptsLeft);
    --message.attemptsLeft;
    // Makes sendMessage() draw a new number, so a late answer to the previous attempt is not taken
    // for one to this attempt.
    message.sendWithFirstOseq = false;
    outgoing_.push_back(std::move(message));
    if (reactor_) {
        reactor_->enableWritableNotification();
    } else {
        logging::logWarning("Tried to enable socket writable notification on deleted socket reactor");
    }
}

void CommServiceConnection::startSocketReactor()
{
    // A new reader for each connection, so that half a packet from the old stream is not joined to
    // the new one.
    reader_ = std::make_unique<GenericQuvPbReader>(socket_, *settings_.clock);
    reactor_ = std::make_unique<CommServiceSocketReactor>(socket_, settings_.tickPeriod);
    // The handlers run on the reactor's thread: a readable or writable socket stays so until it is
    // served, so they must not wait for another thread.
    connect(reactor_.get(), &CommServiceSocketReactor::socketReadable, this, &CommServiceConnection::onSocketReadable,
            Qt::DirectConnection);
    connect(reactor_.get(), &CommServiceSocketReactor::socketWritable, this, &CommServiceConnection::onSocketWritable,
            Qt::DirectConnection);
    connect(reactor_.get(), &CommServiceSocketReactor::socketClosed, this, &CommServiceConnection::onConnectionLost,
            Qt::DirectConnection);
    connect(reactor_.get(), &CommServiceSocketReactor::socketError, this, &CommServiceConnection::onConnectionLost,
            Qt::DirectConnection);
    reactor_->setTickHandler([this] { onTick(); });
    // Cleared before the thread starts, because handlers give up while it is set.
    reactorStopped_ = false;
    reactorThread_ = std::make_unique<Poco::Thread>(reactorThreadName);
    // The thread uses a plain pointer, which stays valid because stopSocketReactor() joins the
    // thread before it destroys the reactor.
    CommServiceSocketReactor* reactor = reactor_.get();
    reactorThread_->startFunc([reactor] { reactor->run(); });
    reactor_->addReadHandlers();
    // Messages may have been queued while there was no reactor; this gets them sent without
    // waiting for another queueMessage().
    enableWritableNotification();
}

// Must be called with the connection lock held and from a thread other than the reactor's, which
// could not join itself. Does nothing without a reactor.
void CommServiceConnection::stopSocketReactor()
{
    if (!reactor_) {
        return;
    }
    logging::logDebug("Stopping Communication Service Socket Reactor.");
    // Has to come before the join: a handler waiting for the lock held here sees the flag after at
    // most one round of 20 ms and returns, so its thread can end.
    reactorStopped_ = true;
    reactor_->stop();
    if (reactorThread_) {
        reactorThread_->join();
    }
    // Only once the reactor's thread has ended: a handler running there may remove its own
    // observer, and Poco's notification centre deadlocks when another thread removes one meanwhile
    // (each holds the lock the other waits for). A handler that runs until the join gives up on the
    // connection's lock, as the reactor is marked stopped.
    removeReactorHandlers();
    reactorThread_.reset();
    reactor_.reset();
    reader_.reset();
}

void CommServiceConnection::enableWritableNotification()
{
    if (!reactor_) {
        logging::logError("Trying to add a handler to non-existing socket reactor!");
        return;
    }
    reactor_->enableWritableNotification();
}

void CommServiceConnection::removeReactorHandlers()
{
    if (!reactor_) {
        logging::logWarning("Trying to remove handlers from non-existing socket reactor!");
        return;
    }
    reactor_->removeHandlers();
}

bool CommServiceConnection::lockOnReactorThread(ConnectionLock& lock)
{
    lock = ConnectionLock(connectionLock_, std::defer_lock);
    while (!lock.try_lock_for(reactorLockRound)) {
        if (reactorStopped_) {
            return false;
        }
    }
    // Tested again with the lock in hand, since the reactor may have been stopped just before it
    // was released.
    return !reactorStopped_;
}

void CommServiceConnection::onSocketReadable()
{
    ConnectionLock lock;
    if (!lockOnReactorThread(lock) || !reader_) {
        return;
    }
    quv::protocols::pb::Header header;
    std::vector<std::uint8_t> body;
    ReadStatus status = reader_->readWholePacket(header, body, settings_.receiveTimeout);
    while (status == ReadStatus::Packet) {
        routePacket(header, body);
        if (!reader_) {
            return;
        }
        // One read may bring in several packets. The socket does not become readable again for
        // bytes already taken from it, so they are drained here.
        status = reader_->extractPacket(header, body);
    }
    if (status != ReadStatus::Incomplete) {
        // A stream that does not parse, or fails, cannot be read on.
        onConnectionLost();
    }
}

void CommServiceConnection::onSocketWritable()
{
    ConnectionLock lock;
    if (!lockOnReactorThread(lock)) {
        return;
    }
    sendMessages();
}

void CommServiceConnection::onConnectionLost()
{
    ConnectionLock lock;
    // A failed read, a closed socket and a socket error may report the same loss. The exchange
    // lets the first one through and turns the others away.
    if (!lockOnReactorThread(lock) || !connected_.exchange(false)) {
        return;
    }
    // The socket stays readable (at its end) or failed until the reactor lets it go.
    removeReactorHandlers();
    logging::logWarning("Connection to Communication Service lost.");
    emit disconnected();
    if (!stopping_) {
        // Needs a thread of its own: reconnecting joins the reactor's thread, which is the one
        // running here.
        startReconnectThread();
    }
}

// Time-outs are noticed at a tick, so a request can expire up to about one tick period late.
void CommServiceConnection::onTick()
{
    ConnectionLock lock;
    if (!lockOnReactorThread(lock)) {
        return;
    }
    coordinator_.checkTimeouts();
}

void CommServiceConnection::routePacket(const quv::protocols::pb::Header& header, const std::vector<std::uint8_t>& body)
{
    AnswerHandler handler;
    // Packets without an rseq, or with one that is not waiting, are passed on as plain messages.
    // That includes a second answer to a request and one that comes after its time-out.
    if (!header.has_rseq() || !coordinator_.takeRequest(header.rseq(), handler)) {
        emit messageReceived(header, body);
        return;
    }
    OutgoingMessage request;
    // The coordinator holds the handler, this map the message; its name and first number are
    // needed for the signals below.
    const auto kept = awaitingAnswer_.find(header.rseq());
    if (kept != awaitingAnswer_.end()) {
        request = std::move(kept->second);
        awaitingAnswer_.erase(kept);
    }
    if (handler) {
        try {
            handler(handedHeader(header), body);
        } catch (const std::exception& error) {
            logging::logError("Error handling the answer to {} [oseq: {}]: {}", request.name, header.rseq(), error.what());
        }
    }
    if (answeredWithSuccess(header)) {
        emit requestSucceeded(request.firstOseq, request.name);
    } else {
        emit requestFailed(request.firstOseq, request.name);
    }
}

} // namespace holvex::service_message_interchange::internals
