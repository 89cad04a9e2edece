#pragma once
// The built-in backend hosts: one per endpoint key and environment. The keys are also the keys of
// the "endpoints" object of environment.json and of the remote configuration's "end_points".

#include <array>
#include <cstddef>
#include <string_view>

namespace holvex::configuration {

struct BuiltInHosts {
    std::string_view test;
    std::string_view development;
    std::string_view preProduction;
    std::string_view production;
};

struct BuiltInEndpoint {
    std::string_view key;
    BuiltInHosts hosts;
};

inline constexpr std::size_t endpointCount = 34;

/// Every endpoint key with its built-in hosts, in one table.
const std::array<BuiltInEndpoint, endpointCount>& builtInEndpoints();

/// The table row of a key; std::logic_error for a key that is not in the table.
const BuiltInEndpoint& builtInEndpoint(std::string_view key);

} // namespace holvex::configuration
