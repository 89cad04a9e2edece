// The privileged service's response parsers over any packet: the input's first byte picks the
// parser and whether the header is signed with the shared key (as the real service signs it); then
// come a two-byte header length, the serialised header and the body. A parser accepts only a
// header whose code authenticates the body, and never reads past the body.
#include "testing/fuzz/FuzzInput.h"
#include "updater/protocol/MessageAuthentication.h"
#include "updater/protocol/RsaKey.h"
#include "updater/service_client/ClientRequests.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace holvex::service_message_interchange;
using holvex::fundamentals::Optional;
using holvex::security::RsaKey;
using holvex::security::RsaKeyType;

// A key of the fuzzer's own, made once: no key is committed.
const std::string& keyText()
{
    static const std::string text = [] {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
        if (!key || !out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            std::abort();
        }
        char* data = nullptr;
        const long length = BIO_get_mem_data(out.get(), &data);
        return std::string(data, static_cast<std::size_t>(length));
    }();
    return text;
}

Optional<RsaKey> sharedKey()
{
    return Optional<RsaKey>(RsaKey(std::string(keyText()), RsaKeyType::Private));
}

template <typename Message>
bool accepted(const Optional<Message>& parsed)
{
    return parsed.hasValue();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    const std::size_t headerSize = std::min<std::size_t>((std::size_t{data[1]} << 8) | data[2], size - 3);
    quv::protocols::pb::Header header;
    if (!header.ParseFromArray(data + 3, static_cast<int>(headerSize))) {
        return 0;
    }
    const Body body(data + 3 + headerSize, data + size);
    const bool signedHeader = (choice & 0x80) != 0;
    if (signedHeader) {
        const std::size_t signedSize = std::min<std::size_t>(header.size(), body.size());
        signHeader(std::string_view(reinterpret_cast<const char*>(body.data()), signedSize), *sharedKey(), header);
    }
    bool ok = false;
    switch (choice % 7) {
    case 0: {
        client_service::LaunchElevatedResponse response;
        ok = parseLaunchElevatedResponse(body, header, response, sharedKey);
        break;
    }
    case 1: {
        client_service::QueryProcessesInfoResponse response;
        ok = parseQueryProcessesInfoResponse(body, header, response, sharedKey);
        break;
    }
    case 2: {
        client_service::DeleteServiceResponse response;
        ok = parseDeleteServiceResponse(body, header, response, sharedKey);
        break;
    }
    case 3: ok = accepted(parseMoveAndVerifyGlobalDependencyResponse(body, header, sharedKey)); break;
    case 4: ok = accepted(parseKillProcessResponse(body, header, sharedKey)); break;
    case 5: ok = accepted(parseWaitForExitResponse(body, header, sharedKey)); break;
    default: ok = accepted(parseRemoveCompatibilityFlagsResponse(body, header, sharedKey)); break;
    }
    // Without the key's code over the body no response is taken.
    if (ok && !signedHeader) {
        std::abort();
    }
    return 0;
}
