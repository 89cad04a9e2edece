/*
 * Finds a seed document under the machine root and parses it. readSeed asks seedFile for the path
 * and checks the file before opening it; nothing is cached, so each call sees the current root and
 * document. Null means nothing is seeded, while a malformed document throws.
 */
#include "oslayer/machine/MachineSeeds.h"

#include "oslayer/machine/MachineRoot.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace oslayer::seeds {

std::optional<std::filesystem::path> seedFile(const std::string& name)
{
    const auto root = machineRoot();
    if (!root) {
        return std::nullopt;
    }
    return *root / "machine" / (name + ".json");
}

Poco::JSON::Object::Ptr readSeed(const std::string& name)
{
    const auto file = seedFile(name);
    if (!file) {
        return nullptr;
    }
    // Only a regular file of a sane size is read: a link to a device or a FIFO in the machine's
    // folder would otherwise block or never end.
    std::error_code error;
    // Links are followed, so a link is judged by its target. A status that cannot be read counts
    // as no seed.
    const auto status = std::filesystem::status(*file, error);
    if (error || !std::filesystem::exists(status)) {
        return nullptr;
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw std::runtime_error("malformed machine seed " + file->string() + ": not a regular file");
    }
    const auto size = std::filesystem::file_size(*file, error);
    if (error || size > maximumSeedSize) {
        throw std::runtime_error("malformed machine seed " + file->string() + ": larger than "
                                 + std::to_string(maximumSeedSize) + " bytes");
    }
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
        return nullptr;
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        Poco::JSON::Parser parser;
        // A document whose root is an array makes extract throw, which ends in the Poco handler
        // below.
        auto document = parser.parse(text.str()).extract<Poco::JSON::Object::Ptr>();
        if (document.isNull()) {
            throw std::runtime_error("not a JSON object");
        }
        return document;
    } catch (const Poco::Exception& error) {
        // This handler must come first, as Poco::Exception is itself a std::exception; displayText
        // adds the message that its what() lacks.
        throw std::runtime_error("malformed machine seed " + file->string() + ": " + error.displayText());
    } catch (const std::exception& error) {
        throw std::runtime_error("malformed machine seed " + file->string() + ": " + error.what());
    }
}

} // namespace oslayer::seeds
