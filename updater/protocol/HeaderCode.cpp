#include "updater/protocol/HeaderCode.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace holvex::service_message_interchange {

std::int32_t replyCode(const quv::protocols::pb::Header& header)
{
    using google::protobuf::internal::WireFormatLite;
    // The parser keeps a known value in the field and an unknown one among the unknown fields. A
    // header that brought an unknown code is never read as a known one, whatever came with it.
    const std::string& unknown = header.unknown_fields();
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(unknown.data()),
                                                 static_cast<int>(unknown.size()));
    bool unknownCode = false;
    std::int32_t unknownValue = 0;
    while (const std::uint32_t tag = input.ReadTag()) {
        if (WireFormatLite::GetTagFieldNumber(tag) == quv::protocols::pb::Header::kCodeFieldNumber
            && WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT) {
            std::uint64_t value = 0;
            if (!input.ReadVarint64(&value)) {
                break;
            }
            unknownCode = true;
            unknownValue = static_cast<std::int32_t>(value);
        } else if (!WireFormatLite::SkipField(&input, tag)) {
            break;
        }
    }
    return unknownCode ? unknownValue : static_cast<std::int32_t>(header.code());
}

} // namespace holvex::service_message_interchange
