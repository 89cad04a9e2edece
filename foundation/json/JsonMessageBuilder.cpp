/*
 * Builds a small tree of JSON values and writes it as compact text. Callers add members to an
 * object, which keeps each one as a shared node under its key; toString then walks the tree, with
 * nested objects writing their own members in turn. String values are escaped when they are added,
 * so writing only joins finished pieces.
 */
#include "foundation/json/JsonMessageBuilder.h"

namespace holvex::fundamentals {

std::shared_ptr<JsonMessageBuilder::JsonObject> JsonMessageBuilder::JsonObject::addObject(const std::string& key)
{
    auto object = std::make_shared<JsonObject>();
    // The map and the caller share one node, so members added later through the returned pointer
    // still appear in this object's text. After a replacement under the same key, an older pointer
    // no longer feeds this object.
    members_[key] = object;
    return object;
}

void JsonMessageBuilder::JsonObject::addString(const std::string& key, std::string_view text)
{
    members_[key] = std::make_shared<JsonString>(text);
}

void JsonMessageBuilder::JsonObject::addBoolean(const std::string& key, bool value)
{
    members_[key] = std::make_shared<JsonBoolean>(value);
}

std::string JsonMessageBuilder::JsonObject::toString() const
{
    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : members_) {
        // The comma goes before every member but the first, so no members give "{}" and two give
        // {"a":true,"b":"x"}.
        if (!first) {
            text += ',';
        }
        first = false;
        text += '"';
        text += key;
        text += "\":";
        text += value->toString();
    }
    text += '}';
    return text;
}

JsonMessageBuilder::JsonString::JsonString(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    escaped_.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\': escaped_ += "\\\\"; break;
        case '"': escaped_ += "\\\""; break;
        case '\b': escaped_ += "\\b"; break;
        case '\f': escaped_ += "\\f"; break;
        case '\n': escaped_ += "\\n"; break;
        case '\r': escaped_ += "\\r"; break;
        case '\t': escaped_ += "\\t"; break;
        default:
            // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass as
            // control characters without the cast.
            if (static_cast<unsigned char>(c) < 0x20) {
                // A raw control character would make the message invalid JSON.
                escaped_ += "\\u00";
                escaped_ += digits[(c >> 4) & 0xF];
                escaped_ += digits[c & 0xF];
            } else {
                escaped_ += c;
            }
        }
    }
}

std::string JsonMessageBuilder::JsonString::toString() const
{
    return '"' + escaped_ + '"';
}

std::string JsonMessageBuilder::JsonBoolean::toString() const
{
    return value_ ? "true" : "false";
}

std::shared_ptr<JsonMessageBuilder::JsonObject> JsonMessageBuilder::startProblemReport(JsonObject& object,
                                                                                       std::string_view reportName)
{
    // The order of these calls does not show in the text: "Arguments" sorts before
    // "ProblemReport".
    object.addString("ProblemReport", reportName);
    return object.addObject("Arguments");
}

} // namespace holvex::fundamentals
