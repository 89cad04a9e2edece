// The manifest signature check over any signature text: the shape check and the Base64 decoder
// never fail but as documented, and no text verifies a manifest it was not made for.
#include "foundation/TracedError.h"
#include "testing/fuzz/FuzzInput.h"
#include "updater/fetch/ManifestSignature.h"
#include "updater/fetch/WebConfigClient.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = testing_support::fuzz::textOf(data, size);
    const bool shaped = orv::updater_components::isBase64SignatureText(text);
    try {
        const std::string decoded = holvex::security::decodeBase64(text);
        // Base64 carries three bytes in four characters.
        if (decoded.empty() || decoded.size() > (text.size() / 4 + 1) * 3) {
            std::abort();
        }
    } catch (const holvex::error_handling::TracedError&) {
    }
    if (shaped) {
        try {
            if (holvex::security::verifySignature(text, "{\"files\":[]}")) {
                std::abort();
            }
        } catch (const holvex::error_handling::TracedError&) {
        }
    }
    return 0;
}
