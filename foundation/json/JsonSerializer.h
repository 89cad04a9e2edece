#pragma once
// Whole JSON files: reading a file or a text into an object, and writing an object to a file as
// indented JSON that holds only ASCII (every other character as a "\u" escape).
//
// No operation throws for file-system or JSON errors: each logs the failure and answers false,
// leaving the output object unchanged. Texts that failed to parse are logged with the values of
// sensitive keys shortened, since callers pass server responses (tokens, user data) here.

#include "foundation/Optional.h"

#include <Poco/JSON/Object.h>

#include <string>

namespace holvex::json {

class Serializer {
public:
    /// Writes the object to the file, replacing its content. When the file refuses to be replaced
    /// because it is hidden and `retryWhenHidden` is set, clears the hidden attribute and tries once
    /// more.
    static bool Serialize(const std::string& filePath, const Poco::JSON::Object::Ptr& object, bool retryWhenHidden);

    /// parseFile of an existing file; false for a missing path or a directory.
    static bool Deserialize(Poco::JSON::Object::Ptr& object, const std::string& filePath);

    /// The text Serialize writes for the object: indented JSON holding only ASCII. Throws
    /// Poco::NullPointerException for a null object.
    static std::string toText(const Poco::JSON::Object::Ptr& object);

    /// Reads and parses the whole file; an empty file gives a new empty object.
    static bool parseFile(Poco::JSON::Object::Ptr& object, const std::string& filePath);

    /// What parseFile does once the file has been read, for a caller that read it already: the
    /// content is the file's (none when the read failed), and the lines logged name the file.
    static bool parseFileContent(Poco::JSON::Object::Ptr& object, const std::string& filePath,
                                 const fundamentals::Optional<std::string>& content);

    /// Parses a text whose top level must be an object.
    static bool parseBuffer(Poco::JSON::Object::Ptr& object, const std::string& text);
    /// The same with the text first.
    static bool parseBuffer(const std::string& text, Poco::JSON::Object::Ptr& object)
    {
        return parseBuffer(object, text);
    }

    /// The UTF-8 text with every character outside printable ASCII (other than line feed and tab)
    /// written as "\u" and four upper-case hexadecimal digits, as a surrogate pair above U+FFFF.
    /// An invalid UTF-8 sequence is written as U+FFFD.
    static std::string toAsciiJson(const std::string& text);
};

} // namespace holvex::json
