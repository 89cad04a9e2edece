/*
 * Cuts a TCP byte stream into packets, holding in accumulated_ whatever has arrived and not yet
 * been handed out. A read first tries to cut a packet from those bytes and turns to the socket
 * only when they hold no whole one, so packets that arrived together come out in successive calls
 * without waiting. One call does at most one receive, so a large packet takes repeated calls that
 * return Incomplete. packetDeadline_ lives across those calls and bounds how long a packet may
 * stay unfinished. The Poco and standard exceptions raised on the way are turned into a status.
 */
#include "updater/protocol/GenericQuvPbReader.h"

#include "logging/LogTemplate.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <exception>

namespace holvex::service_message_interchange::internals {

namespace {

// Two bytes limit a header to 65,535 bytes, so casting its size to int for the parser cannot
// overflow.
constexpr std::size_t lengthFieldSize = 2;

// A socket time-out of zero would mean no time-out at all.
Poco::Timespan socketTimeout(std::chrono::steady_clock::duration timeout)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    // At least one millisecond: a time-out of 0 or 400 microseconds becomes 1000, while 5 seconds
    // stays 5,000,000.
    return Poco::Timespan(std::max<Poco::Timespan::TimeDiff>(micros, 1000));
}

} // namespace

GenericQuvPbReader::GenericQuvPbReader(Poco::Net::StreamSocket& socket, const fundamentals::SimpleClock& clock)
    : socket_(socket), clock_(clock), receiveBuffer_(receiveBufferSize)
{
    socket_.setNoDelay(true);
    socket_.setKeepAlive(true);
}

ReadStatus GenericQuvPbReader::readWholePacket(quv::protocols::pb::Header& header, std::vector<std::uint8_t>& body,
                                               std::int64_t receiveTimeoutSeconds)
{
    // Clamped before it becomes a duration, because the conversion to milliseconds could overflow
    // on a huge count: -5 gives 0 and 100,000 gives 86,400 seconds.
    return readWholePacket(header, body,
                           std::chrono::seconds(std::clamp<std::int64_t>(receiveTimeoutSeconds, 0,
                                                                         maxReceiveTimeoutSeconds)));
}

ReadStatus GenericQuvPbReader::readWholePacket(quv::protocols::pb::Header& header, std::vector<std::uint8_t>& body,
                                               std::chrono::milliseconds receiveTimeout)
{
    try {
        const std::chrono::steady_clock::duration timeout = std::clamp<std::chrono::milliseconds>(
            receiveTimeout, std::chrono::milliseconds::zero(), std::chrono::seconds(maxReceiveTimeoutSeconds));
        if (!accumulated_.empty()) {
            const ReadStatus status = extractPacket(header, body);
            if (status == ReadStatus::Packet) {
                restartDeadlineWhilePending(timeout);
            }
            // Incomplete is the one status that goes on to the socket; a packet or a parse error
            // found in the leftover bytes is returned without a receive.
            if (status != ReadStatus::Incomplete) {
                return status;
            }
        }
        return receiveAndExtract(header, body, timeout);
    } catch (const Poco::InvalidArgumentException& exception) {
        // The specific handlers must precede the one for Poco::Exception, their common base, since
        // the first match picks the status: argument and network errors end the connection, a
        // time-out does not.
        logging::logError("InvalidArgumentException during GenericQuvPbReader::readWholePacket: {}, {}",
                          exception.name(), exception.message());
        return ReadStatus::Disconnected;
    } catch (const Poco::Net::NetException& exception) {
        logging::logError("NetException during GenericQuvPbReader::readWholePacket: {}, {}", exception.name(),
                          exception.message());
        return ReadStatus::Disconnected;
    } catch (const Poco::TimeoutException& exception) {
        // The receive threw before anything was appended, so the partial packet and its deadline
        // stand as they were and the next call resumes.
        logging::logWarning("Timeout occurred during GenericQuvPbReader::readWholePacket: {}, {}", exception.name(),
                            exception.message());
        return ReadStatus::Failed;
    } catch (const Poco::Exception& exception) {
        logging::logError("Exception during GenericQuvPbReader::readWholePacket: {}, {}", exception.name(),
                          exception.message());
        return ReadStatus::Failed;
    } catch (const std::exception& exception) {
        logging::logError("Exception during GenericQuvPbReader::readWholePacket: {}", exception.what());
        return ReadStatus::Failed;
    }
}

ReadStatus GenericQuvPbReader::receiveAndExtract(quv::protocols::pb::Header& header, std::vector<std::uint8_t>& body,
                                                 std::chrono::steady_clock::duration timeout)
{
    // Each call waits the whole time-out: a call that times out (status Failed) keeps the partial
    // packet, and the next call goes on reading it.
    socket_.setReceiveTimeout(socketTimeout(timeout));
    const int received = socket_.receiveBytes(receiveBuffer_.data(), static_cast<int>(receiveBuffer_.size()));
    if (received <= 0) {
        logging::logInformation("Connection closed by remote host");
        return ReadStatus::Disconnected;
    }
    if (accumulated_.empty()) {
        // Set by the first bytes of a packet alone, hence tested before the insert; with a
        // 10-second time-out, bytes arriving in second 9 do not push the end to second 19.
        packetDeadline_ = clock_.now() + timeout;
    }
    accumulated_.insert(accumulated_.end(), receiveBuffer_.begin(), receiveBuffer_.begin() + received);
    const ReadStatus status = extractPacket(header, body);
    if (status == ReadStatus::Packet) {
        restartDeadlineWhilePending(timeout);
    } else if (status == ReadStatus::Incomplete && clock_.now() >= packetDeadline_) {
        // Bytes keep coming but the packet does not end: a peer that trickles would hold the reader
        // forever, since an incomplete read uses up no attempt. The stream is given up.
        logging::logWarning("A packet is still incomplete after its time-out ({} bytes received); dropping the "
                            "connection",
                            accumulated_.size());
        dropPending();
        return ReadStatus::Disconnected;
    }
    return status;
}

ReadStatus GenericQuvPbReader::extractPacket(quv::protocols::pb::Header& header, std::vector<std::uint8_t>& body)
{
    if (accumulated_.size() < lengthFieldSize) {
        return ReadStatus::Incomplete;
    }
    // Bytes 0x01 0x2c give 256 + 44 = 300, so the parse waits until 302 bytes are there.
    const std::size_t headerSize = (std::size_t{accumulated_[0]} << 8) | accumulated_[1];
    if (accumulated_.size() < lengthFieldSize + headerSize) {
        return ReadStatus::Incomplete;
    }
    // Parsed into a local, and again on each call until the body is whole, so that the caller's
    // header stays untouched meanwhile.
    quv::protocols::pb::Header parsed;
    if (!parsed.ParseFromArray(accumulated_.data() + lengthFieldSize, static_cast<int>(headerSize))) {
        logging::logWarning("Parse error while reading message of size {}", headerSize);
        dropPending();
        return ReadStatus::ParseError;
    }
    const std::uint32_t bodySize = parsed.size();
    if (bodySize > maxBodySize) {
        logging::logWarning("Refusing message of type {} with a body of {} bytes (at most {} are accepted)",
                            parsed.type(), bodySize, maxBodySize);
        dropPending();
        return ReadStatus::ParseError;
    }
    const std::size_t packetSize = lengthFieldSize + headerSize + bodySize;
    if (accumulated_.size() < packetSize) {
        return ReadStatus::Incomplete;
    }
    const auto bodyBegin = accumulated_.begin() + static_cast<std::ptrdiff_t>(lengthFieldSize + headerSize);
    const auto packetEnd = accumulated_.begin() + static_cast<std::ptrdiff_t>(packetSize);
    // The body is copied first because the erase below invalidates both iterators; what follows
    // packetEnd moves to the front and starts the next packet.
    body.assign(bodyBegin, packetEnd);
    header.Swap(&parsed);
    accumulated_.erase(accumulated_.begin(), packetEnd);
    return ReadStatus::Packet;
}

void GenericQuvPbReader::restartDeadlineWhilePending(std::chrono::steady_clock::duration timeout)
{
    // The bytes left over begin the next packet, which has its own time-out from now.
    if (!accumulated_.empty()) {
        packetDeadline_ = clock_.now() + timeout;
    }
}

void GenericQuvPbReader::dropPending()
{
    accumulated_.clear();
    // Clearing alone keeps the capacity, which may have grown to megabytes for a large body.
    accumulated_.shrink_to_fit();
}

} // namespace holvex::service_message_interchange::internals
