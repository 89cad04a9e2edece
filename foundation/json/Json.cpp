/*
 * Moves between Poco's JSON types, their compact text and optional objects, and builds the
 * messages for values that do not fit. The header's templates call down into the helpers here:
 * when an extraction or conversion fails, they catch the cause and hand it to
 * throwValueConversionError, which quotes the value through toJsonText.
 */
#include "foundation/json/Json.h"

#include "foundation/json/JsonSerializer.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Stringifier.h>

#include <sstream>

namespace holvex::json {

std::string stringify(const Poco::JSON::Object& object)
{
    std::ostringstream stream;
    object.stringify(stream, 0);
    return stream.str();
}

std::string toJsonText(const Poco::Dynamic::Var& value) noexcept
{
    // This text goes into error messages, and an exception leaving a noexcept function would end
    // the process. A failure therefore gives an empty text.
    try {
        std::ostringstream stream;
        Poco::JSON::Stringifier::condense(value, stream);
        return stream.str();
    } catch (...) {
        return {};
    }
}

bool requireField(const std::string& context, const Poco::JSON::Object& object, const std::string& field)
{
    if (!object.has(field)) {
        throw JsonError(fmt::format(missingFieldFormat, field, context, stringify(object)));
    }
    return true;
}

namespace internals {

void throwValueConversionError(const std::exception& cause, std::string_view format, const Poco::Dynamic::Var& value,
                               const std::string& documentName, const std::string& fieldName, const char* typeName)
{
    // A null type name goes with the "not an object" and "not an array" formats, which have three
    // placeholders instead of four.
    if (typeName == nullptr) {
        throw JsonError(cause, fmt::format(fmt::runtime(format), fieldName, documentName, toJsonText(value)));
    }
    throw JsonError(cause, fmt::format(fmt::runtime(format), fieldName, documentName, typeName, toJsonText(value)));
}

namespace {

/// The object or array the value holds, itself or through a pointer that must not be null.
template <typename Container>
Container containerOf(const Poco::Dynamic::Var& value)
{
    // extract needs the exact stored type, so the two forms are told apart first. A value of
    // neither form makes the second extract throw a Poco exception, which the calling templates
    // translate.
    if (value.type() == typeid(Container)) {
        return value.extract<Container>();
    }
    const auto& pointer = value.extract<typename Container::Ptr>();
    if (pointer.isNull()) {
        throw fundamentals::BadOptionalAccess();
    }
    return *pointer;
}

} // namespace

Poco::JSON::Object objectOf(const Poco::Dynamic::Var& value)
{
    return containerOf<Poco::JSON::Object>(value);
}

Poco::JSON::Array arrayOf(const Poco::Dynamic::Var& value)
{
    return containerOf<Poco::JSON::Array>(value);
}

} // namespace internals

fundamentals::Optional<Poco::JSON::Object> parseObject(const std::string& text)
{
    Poco::JSON::Object::Ptr object;
    // parseBuffer has already logged the reason, so a text such as "[1]" simply gives empty here.
    if (!Serializer::parseBuffer(object, text)) {
        return {};
    }
    return toOptionalObject(object);
}

fundamentals::Optional<Poco::JSON::Object> toOptionalObject(const Poco::JSON::Object::Ptr& object)
{
    if (object.isNull()) {
        return {};
    }
    return fundamentals::Optional<Poco::JSON::Object>(*object);
}

} // namespace holvex::json
