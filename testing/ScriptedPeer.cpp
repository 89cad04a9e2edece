#include "testing/ScriptedPeer.h"

#include <Poco/Exception.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <vector>

namespace testing_support {

namespace {

constexpr auto stepLimit = std::chrono::seconds(5);
const Poco::Timespan pollInterval(0, 50 * 1000);

} // namespace

ScriptedPeer::ScriptedPeer() : listener_(Poco::Net::SocketAddress("127.0.0.1", 0))
{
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

ScriptedPeer& ScriptedPeer::send(std::string bytes)
{
    return queue([bytes = std::move(bytes)](Poco::Net::StreamSocket& connection) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            sent += static_cast<std::size_t>(connection.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent)));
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
            if (!connection.poll(pollInterval, Poco::Net::Socket::SELECT_READ)) {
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
        if (!connection.poll(pollInterval, Poco::Net::Socket::SELECT_READ)) {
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
                connection = listener_.acceptConnection();
                // A client that never reads must not hold the peer (and its destructor) forever.
                connection.setSendTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(stepLimit).count()));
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

bool ScriptedPeer::waitUntilDone(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return steps_.empty() && !busy_; });
}

std::string ScriptedPeer::received() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::string ScriptedPeer::failure() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

} // namespace testing_support
