#pragma once
// Changing the machine's seed documents (oslayer/machine/MachineSeeds.h): each is replaced whole and durably
// (oslayer/files/DurableFile.h), so a reader in another process never sees a half-written seed, and a
// power cut leaves the old document or the new one.

#include "oslayer/machine/MachineSeeds.h"

#include <Poco/JSON/Object.h>

#include <string>

namespace oslayer::seeds {

/// The seeded document, or a new empty object when there is none. Throws like readSeed.
Poco::JSON::Object::Ptr readSeedForChange(const std::string& name);

/// Replaces the document. Throws std::runtime_error without a machine root or when writing fails.
void writeSeed(const std::string& name, const Poco::JSON::Object::Ptr& document);

/// Removes the document; nothing happens when there is none.
void removeSeed(const std::string& name);

} // namespace oslayer::seeds
