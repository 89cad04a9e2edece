/*
 * Turns the "environmentType" text of a JSON settings file into one of four enumeration values and
 * answers for the one the process runs with. Both readEnvironmentType overloads hand a lambda to
 * readLogged, which owns the value, starts it at Production and passes it by reference through
 * readInto to typeFromText. Whichever step fails, the caller therefore gets the last value
 * written. environmentType() runs that chain on the shared EnvironmentFile::machine() read and
 * keeps the result in a function static, which the name and production queries go through.
 */
#include "environment/Environment.h"

#include "environment/EnvironmentFile.h"

#include "logging/LogTemplate.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>


namespace holvex::environment {

namespace {

/// The type a text of the file selects; false for a text that names none.
bool typeFromText(const std::string& text, EnvironmentType& type)
{
    // The match is exact and case-sensitive: an empty text counts as production, but "Production"
    // or "prod" ends in the false branch.
    if (text.empty() || text == "production") {
        type = Production;
    } else if (text == "preproduction") {
        type = PreProduction;
    } else if (text == "development") {
        type = Development;
    } else if (text == "test") {
        type = Test;
    } else {
        // `type` stays untouched here, so the warning in readInto can report the value that
        // remains in force: "staging" logs code 3 and leaves Production.
        return false;
    }
    return true;
}

/// Parses the file's content; the value chosen so far is kept in `type` whatever fails.
void readInto(const EnvironmentFile& file, EnvironmentType& type)
{
    if (!file.exists) {
        return;
    }
    const fundamentals::Optional<std::string>& content = file.content;
    if (!content.hasValue()) {
        logging::logError("Could not open storage file {} for parsing.", file.path);
        return;
    }

    Poco::JSON::Parser parser;
    // A root that is not an object, such as an array, makes extract throw, which readLogged
    // catches and logs.
    const Poco::JSON::Object::Ptr root = parser.parse(content.value()).extract<Poco::JSON::Object::Ptr>();
    if (root.isNull()) {
        throw Poco::NullPointerException("the root of the file is null");
    }
    if (root->has("environmentType") && !root->isNull("environmentType")) {
        // A number becomes its text, so 2 is looked up as "2" and draws the warning; it does not
        // select PreProduction.
        const std::string text = root->get("environmentType").convert<std::string>();
        if (!typeFromText(text, type)) {
            logging::logWarning("Unknown environment type: {}. Using default instead (code: {}).",
                                logging::outsideText(text),
                                static_cast<int>(type));
        }
    }
    // Nothing uses these two any more, but a value that does not convert still fails the read.
    for (const char* flag : {"updatesEnabled", "softAssert"}) {
        // Runs after the type is set, so a failure here is logged but keeps the type the file
        // named.
        if (root->has(flag) && !root->isNull(flag)) {
            static_cast<void>(root->get(flag).convert<bool>());
        }
    }
}

/// Runs the read; every failure is logged and leaves the value chosen so far.
template <typename Read>
EnvironmentType readLogged(const Read& read) noexcept
{
    EnvironmentType type = Production;
    // Poco::Exception derives from std::exception, so its handler has to stand first to be
    // reached.
    try {
        read(type);
    } catch (const Poco::Exception& exception) {
        logging::logError(exception, "Failed to initialise environment settings");
    } catch (const std::exception& exception) {
        logging::logError("Failed to initialise environment settings Exception: {}", exception.what());
    } catch (...) {
        logging::logError("Failed to initialise environment settings");
    }
    return type;
}

} // namespace

EnvironmentType readEnvironmentType(const std::string& filePath) noexcept
{
    return readLogged([&filePath](EnvironmentType& type) { readInto(EnvironmentFile::read(filePath), type); });
}

EnvironmentType readEnvironmentType(const EnvironmentFile& file) noexcept
{
    return readLogged([&file](EnvironmentType& type) { readInto(file, type); });
}

EnvironmentType environmentType() noexcept
{
    static const EnvironmentType type = [] {
        try {
            return readEnvironmentType(EnvironmentFile::machine());
        } catch (const Poco::Exception& exception) {
            // The machine-wide data folder itself is unknown.
            logging::logError(exception, "Failed to initialise environment settings");
        } catch (...) {
            logging::logError("Failed to initialise environment settings");
        }
        // Returned from inside the initialiser, so the static is settled: after such a failure the
        // process stays on Production without a second attempt.
        return Production;
    }();
    return type;
}

std::string environmentTypeName(EnvironmentType type) noexcept
{
    // These short names are for output only; typeFromText does not accept "dev", "preprod" or
    // "prod".
    switch (type) {
    case Test: return "test";
    case Development: return "dev";
    case PreProduction: return "preprod";
    case Production: return "prod";
    }
    logging::logError("Unknown environment type '{}'.", static_cast<int>(type));
    return "unknown";
}

std::string environmentTypeName() noexcept
{
    return environmentTypeName(environmentType());
}

bool isProductionEnvironment() noexcept
{
    return environmentType() == Production;
}

} // namespace holvex::environment
