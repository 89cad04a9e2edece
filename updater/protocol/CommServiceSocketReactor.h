#pragma once
// The events of the communication-service socket, turned into signals on the thread that runs the
// reactor: readable, closed by the peer, failed, and writable (announced once per request).

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

namespace Poco::Net {
class StreamSocket;
class ReadableNotification;
class WritableNotification;
class ErrorNotification;
} // namespace Poco::Net

namespace Poco {
template <class C>
class AutoPtr;
}

namespace holvex::service_message_interchange::internals {

class CommServiceSocketReactor : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultTickPeriod{50};

    /// Watches the socket, which must outlive the reactor; nothing is announced before handlers are
    /// added. The tick runs on the reactor's thread after each round of events and each quiet period
    /// of the tick period; a handler that blocks delays it.
    explicit CommServiceSocketReactor(Poco::Net::StreamSocket& socket,
                                      std::chrono::milliseconds tickPeriod = defaultTickPeriod);
    /// Removes the handlers, so it is destroyed as removeHandlers() is called: on the loop's thread
    /// or once the loop has ended.
    ~CommServiceSocketReactor() override;

    /// Runs the event loop on the calling thread until stop().
    void run();
    void stop();

    /// Announces readable bytes (socketReadable), the peer's close (socketClosed) and errors
    /// (socketError).
    void addReadHandlers();
    /// Announces once, with socketWritable, that the socket takes bytes.
    void enableWritableNotification();
    /// Announces nothing more until handlers are added again. Called on the loop's thread (from a
    /// handler) or once the loop has ended, never from another thread while it runs: Poco's
    /// notification centre deadlocks when a handler removes an observer while another thread does.
    void removeHandlers();
    void setTickHandler(std::function<void()> tick);

signals:
    void socketClosed();
    void socketError();
    void socketReadable();
    void socketWritable();

private:
    class Reactor;

    void onReadable(const Poco::AutoPtr<Poco::Net::ReadableNotification>& notification);
    void onWritable(const Poco::AutoPtr<Poco::Net::WritableNotification>& notification);
    void onError(const Poco::AutoPtr<Poco::Net::ErrorNotification>& notification);

    Poco::Net::StreamSocket& socket_;
    std::unique_ptr<Reactor> reactor_;
};

} // namespace holvex::service_message_interchange::internals
