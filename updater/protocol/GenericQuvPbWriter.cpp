/*
 * Builds packets and writes them to a socket under one deadline for the whole packet. Both kinds
 * of sending meet in framePacket and sendPacket: sendMessage goes through buildPacket, which fills
 * a header to match the body, while sendResponse fills its own header and sends no body. A key,
 * when given, has to be applied before framing, since the HMAC is part of the header whose length
 * opens the packet. sendMessage lets exceptions through, whereas sendResponse logs Poco and
 * TracedError exceptions and returns false. The writer takes no lock, so callers on several
 * threads must keep their sends apart.
 */
#include "updater/protocol/GenericQuvPbWriter.h"

#include "foundation/time/Clock.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "updater/protocol/MessageAuthentication.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <limits>

namespace holvex::service_message_interchange {

using quv::protocols::pb::Header;

std::string framePacket(const Header& header, std::string_view body)
{
    const std::size_t headerSize = header.ByteSizeLong();
    // A larger size would lose its upper bits in the two-byte field, 65,536 becoming 0, and the
    // receiver would cut the stream in the wrong place.
    if (headerSize > std::numeric_limits<std::uint16_t>::max()) {
        throw Poco::RangeException(fmt::format("A header of {} bytes does not fit a packet", headerSize));
    }
    std::string packet;
    packet.reserve(2 + headerSize + body.size());
    // High byte first: a header of 300 bytes is announced as 0x01 0x2c.
    packet.push_back(static_cast<char>((headerSize >> 8) & 0xff));
    packet.push_back(static_cast<char>(headerSize & 0xff));
    header.AppendToString(&packet);
    packet.append(body);
    return packet;
}

std::string buildPacket(std::uint32_t sort, const fundamentals::Optional<std::uint32_t>& oseq,
                        const fundamentals::Optional<std::uint32_t>& rseq, std::uint32_t type, std::string_view body,
                        const fundamentals::Optional<Header::Code>& code, const std::string& errorDescription,
                        const fundamentals::Optional<security::RsaKey>& key)
{
    // This bound is that of the 32-bit size field, tested before the cast below; a receiver may
    // accept less, as GenericQuvPbReader does with its maxBodySize.
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw Poco::RangeException(fmt::format("A body of {} bytes does not fit a packet", body.size()));
    }
    Header header;
    header.set_sort(sort);
    header.set_type(type);
    header.set_size(static_cast<std::uint32_t>(body.size()));
    // A number that is not given stays unset rather than zero, so the receiver can tell the two
    // apart with has_oseq().
    if (oseq) {
        header.set_oseq(*oseq);
    }
    if (rseq) {
        header.set_rseq(*rseq);
    }
    if (code) {
        header.set_code(*code);
    }
    if (!errorDescription.empty()) {
        header.set_error_description(errorDescription);
    }
    if (key) {
        signHeader(body, *key, header);
    }
    return framePacket(header, body);
}

namespace internals {

namespace {

constexpr std::size_t sendPiece = 64 * 1024;

} // namespace

GenericQuvPbWriter::GenericQuvPbWriter(Poco::Net::StreamSocket& socket, std::uint32_t sort,
                                       std::chrono::milliseconds sendTimeout)
    : socket_(socket), sort_(sort), sendTimeout_(sendTimeout)
{
}

GenericQuvPbWriter::~GenericQuvPbWriter() = default;

bool GenericQuvPbWriter::reply(const Header& request, Header::Code code, const std::string& errorDescription)
{
    return sendResponse(request, 0, code, errorDescription, {});
}

void GenericQuvPbWriter::sendMessage(const fundamentals::Optional<std::uint32_t>& oseq,
                                     const fundamentals::Optional<std::uint32_t>& rseq, std::uint32_t type,
                                     std::string_view body, const fundamentals::Optional<Header::Code>& code,
                                     const std::string& errorDescription,
                                     const fundamentals::Optional<security::RsaKey>& key)
{
    // Built before the socket is touched: a packet that cannot be built throws with nothing sent.
    const std::string packet = buildPacket(sort_, oseq, rseq, type, body, code, errorDescription, key);
    const std::size_t sent = sendPacket(packet);
    logging::logInformation(
        "Sending message of type {} [Sequence Number: {}], rseq {}, size {} (bytes sent: {}), completed OK", type,
        oseq.valueOrDefault(), rseq.valueOrDefault(), packet.size(), sent);
}

bool GenericQuvPbWriter::sendResponse(const Header& request, std::uint32_t responseType, Header::Code code,
                                      const std::string& errorDescription,
                                      const fundamentals::Optional<security::RsaKey>& key)
{
    try {
        Header header;
        header.set_sort(sort_);
        header.set_type(responseType);
        header.set_code(code);
        if (request.has_oseq()) {
            // A request with oseq 17 is answered with rseq 17, which ties the reply to it; without
            // an oseq the reply has no rseq either.
            header.set_rseq(request.oseq());
        }
        if (code == Header::UNAVAILABLE) {
            header.set_code_detail(1);
        }
        if (!errorDescription.empty()) {
            header.set_error_description(errorDescription);
        }
        if (key) {
            // The reply has no body, so the HMAC is that of the empty message, the same value a
            // receiver computes over zero bytes.
            signHeader({}, *key, header);
        }
        const std::string packet = framePacket(header, {});
        const std::size_t sent = sendPacket(packet);
        const std::uint32_t requestSequence = request.has_oseq() ? request.oseq() : 0;
        const std::uint32_t replySequence = header.has_rseq() ? header.rseq() : 0;
        if (errorDescription.empty()) {
            logging::logInformation(
                "Sending response of type {} [Sequence Number: {}], rseq {}, size {} (bytes sent: {}), completed OK",
                responseType, requestSequence, replySequence, packet.size(), sent);
        } else {
            logging::logInformation("Sending response of type {} [Sequence Number: {}], rseq {}, size {} (bytes sent: "
                                    "{}), Error Code: {}, Error Description: {}. completed OK",
                                    responseType, requestSequence, replySequence, packet.size(), sent,
                                    static_cast<int>(code), errorDescription);
        }
        return true;
    } catch (const Poco::Exception& exception) {
        logging::logError("Error sending reply: {} ({})", exception.name(), exception.message());
    } catch (const error_handling::TracedError& error) {
        logging::logError("Error sending reply: {} ({})", "TracedError", error.message());
    }
    return false;
}

std::size_t GenericQuvPbWriter::sendPacket(const std::string& packet)
{
    const fundamentals::SimpleClock& clock = fundamentals::steadyClock();
    // One deadline for the whole packet: a slow peer gets no fresh time-out with each piece.
    const auto deadline = clock.now() + sendTimeout_;
    const auto timedOut = [&](std::size_t sent) {
        return Poco::TimeoutException(fmt::format("{} of {} bytes sent", sent, packet.size()));
    };
    std::size_t sent = 0;
    while (sent < packet.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock.now());
        // Never below one millisecond, so 250 microseconds left still wait 1000; when nothing is
        // left, the test below throws before it polls.
        const Poco::Timespan wait(std::max<Poco::Timespan::TimeDiff>(left.count(), 1000));
        if (left.count() <= 0 || !socket_.poll(wait, Poco::Net::Socket::SELECT_WRITE)) {
            // The count tells how far the send got: after a partial one the peer would take the
            // next packet for the rest of this one.
            throw timedOut(sent);
        }
        // The wait for room may have used up most of the time: the write gets what is left after it.
        const auto leftToWrite = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock.now());
        if (leftToWrite.count() <= 0) {
            throw timedOut(sent);
        }
        socket_.setSendTimeout(Poco::Timespan(std::max<Poco::Timespan::TimeDiff>(leftToWrite.count(), 1000)));
        // The stream socket's send of one buffer repeats its write until the whole buffer went out,
        // each write waiting the whole time-out anew: a peer that takes a few bytes in each wait would
        // hold it many times the time left. The send of a buffer list is one write, which waits at
        // most the time left.
        const std::size_t chunk = std::min<std::size_t>(packet.size() - sent, sendPiece);
        const Poco::Net::SocketBufVec piece{
            Poco::Net::Socket::makeBuffer(const_cast<char*>(packet.data() + sent), chunk)};
        int written = 0;
        try {
            written = socket_.sendBytes(piece);
        } catch (const Poco::IOException& exception) {
            // The socket's own send time-out ran out before it took the bytes.
            if (exception.code() == POCO_EAGAIN) {
                // Thrown as the same TimeoutException as the other expiries, so callers see one
                // kind of time-out whichever wait ran out.
                throw timedOut(sent);
            }
            throw;
        }
        // Zero bytes would be no progress, and the loop would turn on until the deadline.
        if (written <= 0) {
            throw Poco::IOException(fmt::format("The socket took no bytes ({} of {} sent)", sent, packet.size()));
        }
        // A write may take less than the chunk, so the next piece starts after what was taken.
        sent += static_cast<std::size_t>(written);
    }
    return sent;
}

} // namespace internals

} // namespace holvex::service_message_interchange
