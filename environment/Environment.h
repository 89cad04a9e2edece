#pragma once
// Which backend environment this process talks to: read once from the "environmentType" key of
// environment.json in the machine-wide client data folder; production when the file says nothing.

#include <cstdint>
#include <string>

namespace holvex::environment {

struct EnvironmentFile;

enum EnvironmentType : std::int32_t {
    Test = 0,
    Development = 1,
    PreProduction = 2,
    Production = 3,
};

/// The active environment. The first call of the process reads environment.json (concurrent first
/// callers wait for that read); later calls answer the stored value. Never throws.
EnvironmentType environmentType() noexcept;

/// "test", "dev", "preprod" or "prod" for the active environment. Never throws.
std::string environmentTypeName() noexcept;
/// The same for a given value; a value outside the enumeration logs an error and gives "unknown".
std::string environmentTypeName(EnvironmentType type) noexcept;

/// True when the active environment is Production. Never throws.
bool isProductionEnvironment() noexcept;

/// Reads "environmentType" from the file at the path, starting from Production; every failure is
/// logged and leaves the value chosen so far.
EnvironmentType readEnvironmentType(const std::string& filePath) noexcept;
/// The same for a file already looked at and read. What environmentType() runs once for the
/// process, on the read it shares with the environment settings (EnvironmentFile::machine()).
EnvironmentType readEnvironmentType(const EnvironmentFile& file) noexcept;

} // namespace holvex::environment
