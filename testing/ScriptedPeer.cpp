#include "testing/FileContents.h"
#include "testing/ScriptedPeer.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <vector>

namespace testing_support {

namespace {

constexpr auto stepLimit = std::chrono::seconds(5);
const Poco::Timespan pollInterval(0, 50 * 1000);

/// Bytes wait to be read: in the TLS layer's buffer (which a poll of the socket does not see) or on
/// the connection.
bool readable(Poco::Net::StreamSocket& connection)
{
    return connection.available() > 0 || connection.poll(pollInterval, Poco::Net::Socket::SELECT_READ);
}

/// A server context presenting the key and certificate, written to files under the name.
Poco::Net::Context::Ptr serverContext(const KeyAndCertificate& identity, const TemporaryDirectory& files,
                                      const std::string& name)
{
    const std::string keyPath = files.file(name + "-key.pem");
    const std::string certificatePath = files.file(name + "-certificate.pem");
    writeFile(keyPath, identity.privateKeyPem);
    writeFile(certificatePath, identity.certificatePem);
    return new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, keyPath, certificatePath, "",
                                  Poco::Net::Context::VERIFY_NONE);
}

} // namespace

ScriptedPeer::ScriptedPeer() : ScriptedPeer(PeerOptions{}) {}

ScriptedPeer::ScriptedPeer(const PeerOptions& options) : listener_(Poco::Net::SocketAddress(options.host, 0))
{
    if (options.tls) {
        firstContext_ = serverContext(*options.tls, files_, "peer");
        laterContext_ = options.laterTls ? serverContext(*options.laterTls, files_, "later-peer") : firstContext_;
    }
    thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    listener_.close();
}

Poco::Net::SocketAddress ScriptedPeer::address() const
{
    return listener_.address();
}

ScriptedPeer& ScriptedPeer::queue(Step step)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        steps_.push_back(std::move(step));
    }
    changed_.notify_all();
    return *this;
}

void ScriptedPeer::sendAll(Poco::Net::StreamSocket& connection, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int count = connection.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        sent += static_cast<std::size_t>(count);
        const std::lock_guard<std::mutex> lock(mutex_);
        sent_ += static_cast<std::uint64_t>(count);
    }
}

ScriptedPeer& ScriptedPeer::send(std::string bytes)
{
    return queue([this, bytes = std::move(bytes)](Poco::Net::StreamSocket& connection) { sendAll(connection, bytes); });
}

ScriptedPeer& ScriptedPeer::stream(std::function<std::string()> next)
{
    return queue([this, next = std::move(next)](Poco::Net::StreamSocket& connection) {
        try {
            for (std::string piece = next(); !piece.empty(); piece = next()) {
                {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    if (stopping_) {
                        return;
                    }
                }
                sendAll(connection, piece);
            }
        } catch (const Poco::Exception&) {
            // The client stopped taking the answer, which is what such an answer is for.
        }
    });
}

ScriptedPeer& ScriptedPeer::trickle(std::string bytes, std::chrono::milliseconds pause)
{
    return queue([this, bytes = std::move(bytes), pause](Poco::Net::StreamSocket& connection) {
        for (const char byte : bytes) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (changed_.wait_for(lock, pause, [this] { return stopping_; })) {
                return;
            }
            lock.unlock();
            sendAll(connection, std::string(1, byte));
        }
    });
}

ScriptedPeer& ScriptedPeer::receive(std::size_t count)
{
    return queue([this, count](Poco::Net::StreamSocket& connection) { receiveInto(connection, count, false); });
}

ScriptedPeer& ScriptedPeer::receiveUntil(std::string marker)
{
    return queue([this, marker = std::move(marker)](Poco::Net::StreamSocket& connection) {
        // One byte at a time, so that nothing after the marker is taken from a later step.
        const auto deadline = std::chrono::steady_clock::now() + stepLimit;
        std::string got;
        while (got.size() < marker.size() || got.compare(got.size() - marker.size(), marker.size(), marker) != 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return;
            }
            if (!readable(connection)) {
                continue;
            }
            char byte = 0;
            if (connection.receiveBytes(&byte, 1) <= 0) {
                return;
            }
            got += byte;
            const std::lock_guard<std::mutex> lock(mutex_);
            received_ += byte;
        }
    });
}

ScriptedPeer& ScriptedPeer::receiveUntilClosed()
{
    return queue([this](Poco::Net::StreamSocket& connection) { receiveInto(connection, 0, true); });
}

ScriptedPeer& ScriptedPeer::pause(std::chrono::milliseconds duration)
{
    return queue([duration](Poco::Net::StreamSocket&) { std::this_thread::sleep_for(duration); });
}

ScriptedPeer& ScriptedPeer::close()
{
    return queue([](Poco::Net::StreamSocket& connection) { connection.close(); });
}

ScriptedPeer& ScriptedPeer::reset()
{
    return queue([](Poco::Net::StreamSocket& connection) {
        connection.setLinger(true, 0);
        connection.close();
    });
}

ScriptedPeer& ScriptedPeer::acceptNext()
{
    return queue([this](Poco::Net::StreamSocket& connection) {
        connection.close();
        acceptNext_ = true;
    });
}

void ScriptedPeer::receiveInto(Poco::Net::StreamSocket& connection, std::size_t count, bool untilClosed)
{
    const auto deadline = std::chrono::steady_clock::now() + stepLimit;
    std::vector<char> buffer(65536);
    std::size_t got = 0;
    while ((untilClosed || got < count) && std::chrono::steady_clock::now() < deadline) {
        if (!readable(connection)) {
            continue;
        }
        const std::size_t wanted = untilClosed ? buffer.size() : std::min(buffer.size(), count - got);
        const int read = connection.receiveBytes(buffer.data(), static_cast<int>(wanted));
        if (read <= 0) {
            return;
        }
        got += static_cast<std::size_t>(read);
        const std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buffer.data(), static_cast<std::size_t>(read));
    }
}

void ScriptedPeer::run()
{
    Poco::Net::StreamSocket connection;
    bool connected = false;
    while (true) {
        Step step;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            busy_ = false;
            changed_.notify_all();
            changed_.wait(lock, [this] { return stopping_ || !steps_.empty(); });
            if (stopping_) {
                break;
            }
            step = std::move(steps_.front());
            steps_.pop_front();
            busy_ = true;
        }
        try {
            if (!connected || acceptNext_) {
                acceptNext_ = false;
                const auto deadline = std::chrono::steady_clock::now() + stepLimit;
                while (!listener_.poll(pollInterval, Poco::Net::Socket::SELECT_READ)) {
                    if (std::chrono::steady_clock::now() >= deadline) {
                        throw Poco::TimeoutException("no client connected");
                    }
                }
                connection = acceptConnection();
                // A client that never reads (or never ends its TLS handshake) must not hold the peer
                // (and its destructor) forever.
                const Poco::Timespan limit(std::chrono::duration_cast<std::chrono::microseconds>(stepLimit).count());
                connection.setSendTimeout(limit);
                connection.setReceiveTimeout(limit);
                connected = true;
            }
            step(connection);
        } catch (const Poco::Exception& exception) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (failure_.empty()) {
                failure_ = exception.displayText();
            }
        }
    }
    if (connected) {
        connection.close();
    }
}

Poco::Net::StreamSocket ScriptedPeer::acceptConnection()
{
    Poco::Net::StreamSocket accepted = listener_.acceptConnection();
    const Poco::Net::Context::Ptr context = accepted_++ == 0 ? firstContext_ : laterContext_;
    if (context.isNull()) {
        return accepted;
    }
    // The handshake runs with the first read or write of a step.
    return Poco::Net::SecureStreamSocket::attach(accepted, context);
}

bool ScriptedPeer::waitUntilDone(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return steps_.empty() && !busy_; });
}

bool ScriptedPeer::connectionWaiting() const
{
    return listener_.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ);
}

std::string ScriptedPeer::received() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::uint64_t ScriptedPeer::sent() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::string ScriptedPeer::failure() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

} // namespace testing_support
