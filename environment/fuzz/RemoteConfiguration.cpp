// The remote configuration (the status service's config.json) over any text, as the client takes
// it: parsed as a JSON object, then installed. A document it refuses throws only its own error and
// leaves the value in force; an installed one gives intervals that are not negative.
#include "environment/ConfigurationProvider.h"
#include "foundation/json/Json.h"
#include "testing/fuzz/FuzzInput.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using holvex::configuration::ConfigurationProvider;
    using holvex::preferences::Intervals;
    const auto document = holvex::json::parseObject(testing_support::fuzz::textOf(data, size));
    if (!document.hasValue()) {
        return 0;
    }
    try {
        ConfigurationProvider::applyRemoteConfiguration(document);
    } catch (const holvex::json::JsonError&) {
        return 0;
    }
    for (const Intervals interval : {Intervals::Fixed, Intervals::Quick, Intervals::Short, Intervals::Normal}) {
        if (ConfigurationProvider::intervalMilliseconds(interval).count() < 0) {
            std::abort();
        }
    }
    const ConfigurationProvider& current = ConfigurationProvider::instance();
    (void)current.authEndpoint(true);
    (void)current.filesEndpoint(true);
    (void)current.problemReportsEndpoint(true);
    (void)current.cdnEndpoint();
    return 0;
}
