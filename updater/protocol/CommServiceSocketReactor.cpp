/*
 * Wraps a Poco socket reactor and turns its notifications about one stream socket into Qt signals,
 * emitted on the thread inside run(). Read and error handlers stay registered until
 * removeHandlers(), while the write handler takes itself off before it announces. The nested
 * reactor hooks Poco's timeout, busy and idle callbacks to run a caller-supplied tick on that same
 * thread.
 */
#include "updater/protocol/CommServiceSocketReactor.h"

#include "logging/LogTemplate.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/NObserver.h>
#include <Poco/Net/SocketNotification.h>
#include <Poco/Net/SocketReactor.h>
#include <Poco/Net/StreamSocket.h>

#include <mutex>
#include <utility>

namespace holvex::service_message_interchange::internals {

/// Poco's reactor with a tick after each round of events and after each quiet period.
class CommServiceSocketReactor::Reactor : public Poco::Net::SocketReactor {
public:
    explicit Reactor(const Poco::Timespan& period) : Poco::Net::SocketReactor(period) {}

    // A tick that runTick() has already copied may still run after this returns, so whatever the
    // old one captured must live that long.
    void setTick(std::function<void()> tick)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tick_ = std::move(tick);
    }

protected:
    void onTimeout() override
    {
        Poco::Net::SocketReactor::onTimeout();
        runTick();
    }
    void onBusy() override
    {
        Poco::Net::SocketReactor::onBusy();
        runTick();
    }
    void onIdle() override
    {
        Poco::Net::SocketReactor::onIdle();
        runTick();
    }

private:
    void runTick()
    {
        // The copy is called with the lock released: the mutex is not recursive, so a tick that
        // sets a new tick would otherwise deadlock.
        std::function<void()> tick;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tick = tick_;
        }
        if (tick) {
            tick();
        }
    }

    std::mutex mutex_;
    std::function<void()> tick_;
};

namespace {

template <typename Notification>
using Handler = Poco::NObserver<CommServiceSocketReactor, Notification>;

} // namespace

// Poco::Timespan counts microseconds, so a tick period of 50 ms is passed on as 50000.
CommServiceSocketReactor::CommServiceSocketReactor(Poco::Net::StreamSocket& socket, std::chrono::milliseconds tickPeriod)
    : socket_(socket),
      reactor_(std::make_unique<Reactor>(
          Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(tickPeriod).count())))
{
}

CommServiceSocketReactor::~CommServiceSocketReactor()
{
    removeHandlers();
}

void CommServiceSocketReactor::run()
{
    reactor_->run();
}

void CommServiceSocketReactor::stop()
{
    // The loop checks the stop flag between rounds; the wake-up after it can cut a wait short.
    reactor_->stop();
    reactor_->wakeUp();
}

void CommServiceSocketReactor::addReadHandlers()
{
    reactor_->addEventHandler(
        socket_, Handler<Poco::Net::ReadableNotification>(*this, &CommServiceSocketReactor::onReadable));
    reactor_->addEventHandler(socket_,
                              Handler<Poco::Net::ErrorNotification>(*this, &CommServiceSocketReactor::onError));
}

void CommServiceSocketReactor::enableWritableNotification()
{
    reactor_->addEventHandler(
        socket_, Handler<Poco::Net::WritableNotification>(*this, &CommServiceSocketReactor::onWritable));
}

void CommServiceSocketReactor::removeHandlers()
{
    // Poco matches observers by target object and member function, so these new handlers equal the
    // ones added earlier. Removing one that is not registered, such as a writable handler that has
    // fired, does nothing.
    reactor_->removeEventHandler(
        socket_, Handler<Poco::Net::ReadableNotification>(*this, &CommServiceSocketReactor::onReadable));
    reactor_->removeEventHandler(
        socket_, Handler<Poco::Net::WritableNotification>(*this, &CommServiceSocketReactor::onWritable));
    reactor_->removeEventHandler(socket_,
                                 Handler<Poco::Net::ErrorNotification>(*this, &CommServiceSocketReactor::onError));
}

void CommServiceSocketReactor::setTickHandler(std::function<void()> tick)
{
    reactor_->setTick(std::move(tick));
}

void CommServiceSocketReactor::onReadable(const Poco::AutoPtr<Poco::Net::ReadableNotification>&)
{
    int available = 0;
    try {
        available = socket_.available();
    } catch (const Poco::Exception& exception) {
        logging::logWarning("Communication Service socket failed: {}", exception.displayText());
        emit socketError();
        return;
    }
    // Readable with nothing to read is the peer's end of the stream.
    if (available <= 0) {
        // The end of the stream keeps the socket readable, so this repeats until the handlers are
        // removed.
        emit socketClosed();
    } else {
        emit socketReadable();
    }
}

void CommServiceSocketReactor::onWritable(const Poco::AutoPtr<Poco::Net::WritableNotification>&)
{
    // Level-triggered: left registered, it would fire for as long as the socket has room.
    reactor_->removeEventHandler(
        socket_, Handler<Poco::Net::WritableNotification>(*this, &CommServiceSocketReactor::onWritable));
    // Emitted after the removal so that a directly connected slot can call
    // enableWritableNotification() again; the reverse order would discard that new registration.
    emit socketWritable();
}

void CommServiceSocketReactor::onError(const Poco::AutoPtr<Poco::Net::ErrorNotification>&)
{
    emit socketError();
}

} // namespace holvex::service_message_interchange::internals
