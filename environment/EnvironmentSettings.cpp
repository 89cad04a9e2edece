/*
 * Reads a JSON settings file into an EnvironmentSettings value and builds the logging set-up from
 * the process-wide one. load() works on bytes already read: it parses them, then fills the numbers
 * and flag, the endpoint hosts, the channels and the update channel. The two list readers catch
 * Poco errors themselves and keep what they had gathered, while an error that reaches load()
 * itself gives back plain defaults. instance() holds one loaded value for the process, and
 * loggingConfiguration() copies from it.
 */
#include "environment/EnvironmentSettings.h"

#include "foundation/files/FileReading.h"
#include "foundation/json/JsonSerializer.h"
#include "logging/LogTemplate.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <algorithm>
#include <cstdint>
#include <typeinfo>

namespace holvex::environment {

namespace {

/// A positive count, or the default with a warning naming the key.
int positiveOrDefault(int value, int fallback, std::string_view warning)
{
    // `warning` is a format text with two placeholders, filled with the refused value and then the
    // fallback: a maxLogFiles of 0 logs "(0) is non-positive, defaulting to 5".
    if (value > 0) {
        return value;
    }
    logging::logWarning(warning, value, fallback);
    return fallback;
}

// Compares the exact stored type without converting, so the extract that follows a true answer
// cannot fail on a wrong type.
bool holdsObject(const Poco::Dynamic::Var& value)
{
    return value.type() == typeid(Poco::JSON::Object::Ptr);
}

} // namespace

EndpointOverrides readEndpointOverrides(const Poco::JSON::Object& root)
{
    EndpointOverrides overrides;
    // An absent key and an explicit null both mean no overrides and log nothing; a value of
    // another kind throws at the extract below and is logged.
    if (!root.has("endpoints") || root.isNull("endpoints")) {
        return overrides;
    }
    try {
        const Poco::JSON::Object::Ptr endpoints = root.get("endpoints").extract<Poco::JSON::Object::Ptr>();
        std::vector<std::string> names;
        endpoints->getNames(names);
        // The order decides which pairs survive a failure: with "auth" and "users" as strings and
        // "files" as null, the null throws, so "auth" is kept and "users" is never reached.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            // A string stays as it is; numbers and other scalars become their text.
            overrides[name] = endpoints->get(name).convert<std::string>();
        }
    } catch (const Poco::Exception& exception) {
        logging::logWarning(exception, "Could not read endpoint override information.");
    }
    return overrides;
}

std::vector<logging::LogChannel> readLoggingChannels(const Poco::JSON::Object& root, int defaultLevel)
{
    std::vector<logging::LogChannel> channels;
    // Absent, null and non-array values all end here without a log line.
    if (!root.isArray("loggingChannels")) {
        return channels;
    }
    try {
        const Poco::JSON::Array::Ptr elements = root.getArray("loggingChannels");
        for (const Poco::Dynamic::Var& element : *elements) {
            // A null ends the walk instead of being skipped; the throw is caught below, so the
            // channels before it are kept.
            if (element.isEmpty()) {
                throw Poco::InvalidAccessException("a logging channel element is null");
            }
            if (element.isString()) {
                channels.push_back({defaultLevel, element.extract<std::string>()});
            } else if (holdsObject(element)) {
                const Poco::JSON::Object::Ptr channel = element.extract<Poco::JSON::Object::Ptr>();
                // Converting to an unsigned type makes a negative level throw. A missing "level"
                // throws too, ending the walk; it does not fall back to defaultLevel.
                const auto level = channel->get("level").convert<std::uint32_t>();
                const auto name = channel->get("name").convert<std::string>();
                channels.push_back({static_cast<int>(level), name});
            } else {
                logging::logWarning("Log channel element is neither a string nor an object. Skipping.");
            }
        }
    } catch (const Poco::Exception& exception) {
        logging::logWarning(exception, "Could not read logging channel information.");
    }
    return channels;
}

EnvironmentSettings EnvironmentSettings::load(const std::string& filePath)
{
    return load(EnvironmentFile::read(filePath));
}

EnvironmentSettings EnvironmentSettings::load(const EnvironmentFile& file)
{
    if (!file.exists) {
        return {};
    }
    const std::string& filePath = file.path;
    try {
        Poco::JSON::Object::Ptr root;
        // When bytes are present, the `unread` test below stops at its left operand, so damaged
        // JSON leaves the flag false and wholeFileProblem is not asked.
        if (!json::Serializer::parseFileContent(root, filePath, file.content)) {
            logging::logError("Failed to deserialize '{}'.", filePath);
            EnvironmentSettings defaults;
            // A pipe, folder or oversized file there counts as no settings; a file that is there
            // and could not be read may hold others.
            defaults.unread = !file.content && file_system::wholeFileProblem(filePath).empty();
            return defaults;
        }
        if (root.isNull()) {
            logging::logError("Deserializing '{}' succeeded but root object is null.", filePath);
            return {};
        }

        EnvironmentSettings settings;
        // optValue gives its default when the key is absent, null or does not convert, so these
        // values do not end in the catch below.
        settings.loggingLevel = root->optValue<int>("loggingLevel", defaultLoggingLevel);
        settings.splitClientLogs = root->optValue<bool>("splitClientLogs", false);
        // An absent key passes silently because the default is itself positive; the warning is for
        // a zero or negative number in the file.
        settings.maxLogFileSize = positiveOrDefault(
            root->optValue<int>("maxLogFileSize", defaultMaxLogFileSize), defaultMaxLogFileSize,
            "maxLogFileSize read from environment.json ({}) is non-positive, defaulting to {}.");
        settings.maxLogFiles = positiveOrDefault(
            root->optValue<int>("maxLogFiles", defaultMaxLogFiles), defaultMaxLogFiles,
            "maxLogFiles read from environment.json ({}) is non-positive, defaulting to {}.");
        settings.endpointOverrides = readEndpointOverrides(*root);
        // Has to follow the loggingLevel line, whose value becomes the level of channels given by
        // name alone: with loggingLevel 7, ["net", {"level": 3, "name": "db"}] gives net at 7 and
        // db at 3.
        settings.loggingChannels = readLoggingChannels(*root, settings.loggingLevel);
        // An absent key leaves the optional empty. A null throws in convert, and the catch below
        // then discards everything set so far.
        if (root->has("updateChannel")) {
            settings.updateChannel = root->get("updateChannel").convert<std::string>();
        }
        return settings;
    } catch (const Poco::Exception& exception) {
        logging::logWarning(exception, "Could not read from '{}'.", filePath);
    }
    return {};
}

const EnvironmentSettings& EnvironmentSettings::instance()
{
    // A load that throws something other than the library errors handled inside leaves the static
    // uninitialised, so the next call tries again.
    static const EnvironmentSettings settings = [] {
        // A pointer, because the file is found inside the try but loaded after it. When the folder
        // is unknown the handler returns a value, so the defaults are stored and later calls do
        // not look again.
        const EnvironmentFile* file = nullptr;
        try {
            file = &EnvironmentFile::machine();
        } catch (const Poco::Exception& exception) {
            logging::logWarning(exception, "Could not read from '{}'.", environmentSettingsFileName);
            return EnvironmentSettings{};
        }
        return load(*file);
    }();
    return settings;
}

logging::LoggingConfiguration loggingConfiguration()
{
    const EnvironmentSettings& settings = EnvironmentSettings::instance();
    // Filled with copies, so a caller may change the result without touching the shared constant
    // settings.
    logging::LoggingConfiguration configuration;
    configuration.channels = settings.loggingChannels;
    configuration.level = settings.loggingLevel;
    configuration.maxLogFiles = settings.maxLogFiles;
    configuration.maxLogFileSize = settings.maxLogFileSize;
    configuration.consoleMode = 1;
    configuration.splitLogs = false;
    return configuration;
}

} // namespace holvex::environment
