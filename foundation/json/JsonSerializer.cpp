/*
 * Writes JSON objects to files as indented ASCII text and reads them back from files or strings.
 * Writing goes from toText through toAsciiJson into the file stream, with one more attempt for a
 * hidden file. Reading goes from Deserialize through parseFile to parseFileContent, and shares
 * parseText with parseBuffer. Writing and parsing failures are logged and answered with false,
 * while toText itself throws on a null object. Content that does not parse is masked before it is
 * logged.
 */
#include "foundation/json/JsonSerializer.h"

#include "foundation/windows/FileAttributes.h"
#include "foundation/files/FileReading.h"
#include "foundation/json/JsonMasking.h"
#include "logging/LogTemplate.h"
#include "oslayer/files/FileCreation.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include <sstream>

namespace holvex::json {

namespace {

// Serves as both the starting indent and the step added per nesting level.
constexpr unsigned indentation = 5;

void appendEscape(std::string& out, unsigned long codeUnit)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    out += "\\u";
    out += digits[(codeUnit >> 12) & 0xF];
    out += digits[(codeUnit >> 8) & 0xF];
    out += digits[(codeUnit >> 4) & 0xF];
    out += digits[codeUnit & 0xF];
}

/// Decodes the character at `position`; answers the code point and advances `position`. An invalid
/// sequence (a stray continuation byte, a cut-off or overlong sequence, a surrogate, a value beyond
/// U+10FFFF) gives U+FFFD and consumes one byte.
unsigned long decodeCharacter(const std::string& text, std::size_t& position)
{
    constexpr unsigned long replacement = 0xFFFD;
    const auto lead = static_cast<unsigned char>(text[position]);
    if (lead < 0x80) {
        ++position;
        return lead;
    }
    std::size_t length = 0;
    unsigned long codePoint = 0;
    // The least code point that needs this many bytes. It exposes overlong forms: C0 80 decodes to
    // 0, which is below 0x80.
    unsigned long smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, codePoint = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, smallest = 0x10000;
    } else {
        ++position;
        return replacement;
    }
    // Checked before the loop, which would otherwise read past the end of a text cut off inside a
    // character.
    if (position + length > text.size()) {
        ++position;
        return replacement;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[position + i]);
        // Only one byte is consumed on a mismatch, so a valid character after a broken lead
        // survives: C3 41 gives U+FFFD and then "A".
        if ((next & 0xC0) != 0x80) {
            ++position;
            return replacement;
        }
        // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
        // 0x20AC.
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        ++position;
        return replacement;
    }
    position += length;
    return codePoint;
}

/// Parses a text whose top level is an object; Poco's exceptions reach the caller.
Poco::JSON::Object::Ptr parseText(const std::string& text)
{
    // With false, the handler does not preserve the members' order in the text; the object keeps
    // them sorted by key.
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    const Poco::Dynamic::Var result = parser.parse(text);
    // An array at the top level parses, but is not held as an object pointer, so extract throws
    // and the callers report it like a syntax error.
    return result.extract<Poco::JSON::Object::Ptr>();
}

/// The text of an exception that is not one of Poco's, in the shape the exception form of the log
/// calls gives Poco's.
std::string exceptionText(const std::exception& exception)
{
    // The leading space lets the text follow directly on a message's full stop, and callers put no
    // blank before its placeholder.
    return std::string(" Exception: ") + exception.what();
}

} // namespace

std::string Serializer::toAsciiJson(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        const unsigned long codePoint = decodeCharacter(text, position);
        // The input is already JSON text, so line breaks and tabs are its layout, and quotes and
        // backslashes must pass unchanged. Escaping them here would break the document.
        if (codePoint == '\n' || codePoint == '\t' || (codePoint >= 32 && codePoint <= 126)) {
            out += static_cast<char>(codePoint);
        } else if (codePoint > 0xFFFF) {
            const unsigned long offset = codePoint - 0x10000;
            appendEscape(out, 0xD800 + (offset >> 10));
            appendEscape(out, 0xDC00 + (offset & 0x3FF));
        } else {
            appendEscape(out, codePoint);
        }
    }
    return out;
}

std::string Serializer::toText(const Poco::JSON::Object::Ptr& object)
{
    if (object.isNull()) {
        throw Poco::NullPointerException();
    }
    std::ostringstream text;
    object->stringify(text, indentation, static_cast<int>(indentation));
    return toAsciiJson(text.str());
}

bool Serializer::Serialize(const std::string& filePath, const Poco::JSON::Object::Ptr& object, bool retryWhenHidden)
{
    try {
        // The text is complete before the file is opened, because opening truncates it. A null
        // object or a failed conversion thus leaves the old content in place.
        const std::string content = toText(object);

        // Windows refuses to replace a read-only or hidden file; the layer knows the attributes.
        if (oslayer::checkCreateAlways(filePath) == oslayer::ERROR_ACCESS_DENIED) {
            // Thrown so that this refusal reaches the same handler as one from opening the stream,
            // where the hidden attribute is dealt with.
            throw Poco::FileAccessDeniedException(filePath);
        }
        Poco::FileOutputStream file(filePath, std::ios::out | std::ios::trunc);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Closing flushes what is still buffered, so the state must be tested after it to include
        // the last write.
        file.close();
        // The stream swallows write errors into its state; a full disk must not read as success.
        if (!file) {
            throw Poco::WriteFileException(filePath);
        }
        return true;
    } catch (const Poco::FileAccessDeniedException& exception) {
        logging::logError(exception, "Failed to write JSON to file '{}'.", filePath);
        // Only a hidden file is worth another attempt; for other refusals, clearing that attribute
        // would change nothing.
        if (!retryWhenHidden || !file_system::isHidden(filePath)) {
            return false;
        }
        logging::logInformation("The JSON file '{}' is hidden, will attempt to unhide it and retry writing.",
                                filePath);
        try {
            file_system::setHidden(filePath, false);
        } catch (const std::exception& exception) {
            logging::logError("Failed to write JSON to file '{}'.{}", filePath, exceptionText(exception));
            return false;
        }
        // Passing false limits the recursion to one retry: a second refusal is logged and returned
        // as false.
        return Serialize(filePath, object, false);
    } catch (const Poco::Exception& exception) {
        // Must stay below the access-denied handler. That exception derives from this one, and the
        // first matching handler wins, so the retry would never run.
        logging::logError(exception, "Failed to write JSON to file '{}'.", filePath);
        return false;
    } catch (const std::exception& exception) {
        logging::logError("Failed to write JSON to file '{}'.{}", filePath, exceptionText(exception));
        return false;
    }
}

bool Serializer::Deserialize(Poco::JSON::Object::Ptr& object, const std::string& filePath)
{
    bool isFile = false;
    try {
        const Poco::File file(filePath);
        // The empty path is ruled out before exists() is asked. An exception from these queries
        // counts as "not a file" and ends in the same log message.
        isFile = !filePath.empty() && file.exists() && !file.isDirectory();
    } catch (const std::exception&) {
        isFile = false;
    }
    if (!isFile) {
        logging::logError("File does not exist or directory path was passed to Serializer::Deserialize ('{}')",
                          filePath);
        return false;
    }
    return parseFile(object, filePath);
}

bool Serializer::parseFile(Poco::JSON::Object::Ptr& object, const std::string& filePath)
{
    // Through the one reader that opens a path once and refuses what is no regular file: another
    // program may have put a pipe or a device where the file was a moment before.
    return parseFileContent(object, filePath, file_system::readFile(filePath));
}

bool Serializer::parseFileContent(Poco::JSON::Object::Ptr& object, const std::string& filePath,
                                  const fundamentals::Optional<std::string>& read)
{
    // An empty optional means the read failed, which differs from a file that was read and holds
    // no bytes.
    if (!read.hasValue()) {
        logging::logError("Failed to read the content of file '{}'. It was expected to contain JSON.", filePath);
        return false;
    }
    const std::string& content = read.value();

    // The parser would reject an empty text, so an empty file is answered with a new object
    // without members. parseBuffer has no such case, and an empty string fails there.
    if (content.empty()) {
        object = new Poco::JSON::Object;
        return true;
    }
    try {
        // The assignment happens only after parsing succeeds, so on failure the caller's pointer
        // keeps what it held before.
        object = parseText(content);
        return true;
    } catch (const Poco::Exception& exception) {
        logging::logError(exception, "Failed to parse following JSON from file '{}': {}.", filePath,
                          logging::outsideText(maskSensitiveValues(content)));
    } catch (const std::exception& exception) {
        logging::logError("Failed to parse following JSON from file '{}': {}.{}", filePath,
                          logging::outsideText(maskSensitiveValues(content)), exceptionText(exception));
    }
    return false;
}

bool Serializer::parseBuffer(Poco::JSON::Object::Ptr& object, const std::string& text)
{
    try {
        object = parseText(text);
        return true;
    } catch (const Poco::Exception& exception) {
        logging::logError(exception, "Reading generic JSON buffer failed. Buffer: {}",
                          logging::outsideText(maskSensitiveValues(text)));
    } catch (const std::exception& exception) {
        // Exceptions that are not Poco's have their text appended after the masked buffer, because
        // the exception form of the log call is used for Poco's.
        logging::logError("Reading generic JSON buffer failed. Buffer: {}{}",
                          logging::outsideText(maskSensitiveValues(text)), exceptionText(exception));
    }
    return false;
}

} // namespace holvex::json
