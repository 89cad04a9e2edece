#pragma once
// JSON field access over Poco's JSON objects: reads that fail with a message naming the field, the
// document and the offending value; conversions of single values, objects and arrays; parsing a
// text into an object; and the compact text form used inside those messages.

#include "foundation/json/JsonMasking.h"
#include "foundation/Optional.h"
#include "foundation/TracedError.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <fmt/format.h>

#include <cstddef>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace holvex::json {

class JsonError : public error_handling::TracedError {
public:
    explicit JsonError(const std::string& message) : TracedError(message) {}
    JsonError(const std::exception& rootException, const std::string& message)
        : TracedError(rootException, message)
    {
    }
};

/// Field name, context text, the object as compact JSON.
inline constexpr std::string_view missingFieldFormat = "Failed to locate JSON field '{}'. {}: {}";
/// Field name, requested type name, context text, the object as compact JSON.
inline constexpr std::string_view fieldConversionErrorFormat =
    "The value of the field '{}' cannot be converted to requested type {}. {}: {}";
/// Field name, document name, requested type name, the value as JSON text.
inline constexpr std::string_view valueConversionErrorFormat = "Cannot convert the value '{}' in '{}' to {}: {}";
/// Field name, document name, the value as JSON text.
inline constexpr std::string_view notAnObjectFormat = "The value '{}' in '{}' is not an object: {}";
/// Field name, document name, the value as JSON text.
inline constexpr std::string_view notAnArrayFormat = "The value '{}' in '{}' is not an array: {}";

/// Compact JSON text (no blanks, members in the object's key order).
std::string stringify(const Poco::JSON::Object& object);

/// Any value as compact JSON text ("null" for an empty value); never throws.
std::string toJsonText(const Poco::Dynamic::Var& value) noexcept;


/// True when the object has the field; otherwise throws JsonError (missingFieldFormat).
bool requireField(const std::string& context, const Poco::JSON::Object& object, const std::string& field);
/// The same with the object first.
inline bool requireField(const Poco::JSON::Object& object, const std::string& field, const std::string& context)
{
    return requireField(context, object, field);
}

namespace internals {

template <typename T>
[[noreturn]] void throwFieldConversionError(const std::exception& cause, const std::string& context,
                                            const Poco::JSON::Object& object, const std::string& field)
{
    throw error_handling::TracedError(
        cause, fmt::format(fieldConversionErrorFormat, field, typeid(T).name(), context, stringify(object)));
}

[[noreturn]] void throwValueConversionError(const std::exception& cause, std::string_view format,
                                            const Poco::Dynamic::Var& value, const std::string& documentName,
                                            const std::string& fieldName, const char* typeName);

/// The object a value holds (also when it holds an object rather than a pointer to one); throws
/// Poco::BadCastException for anything else and BadOptionalAccess for a null pointer.
Poco::JSON::Object objectOf(const Poco::Dynamic::Var& value);

/// The array a value holds; throws Poco::BadCastException for anything else and BadOptionalAccess
/// for a null pointer.
Poco::JSON::Array arrayOf(const Poco::Dynamic::Var& value);

} // namespace internals

/// The field's value converted to T. A missing field throws JsonError; a failed conversion throws a
/// TracedError (fieldConversionErrorFormat) whose root is the conversion's exception.
template <typename T = std::string>
T getValue(const std::string& context, const Poco::JSON::Object& object, const std::string& field)
{
    requireField(context, object, field);
    try {
        return object.getValue<T>(field);
    } catch (const std::exception& cause) {
        internals::throwFieldConversionError<T>(cause, context, object, field);
    }
}

/// The same with the object first.
template <typename T = std::string>
T getValue(const Poco::JSON::Object& object, const std::string& field, const std::string& context)
{
    return getValue<T>(context, object, field);
}

/// One value converted the way Poco's dynamic values convert (numbers and numeric texts to integers
/// with a range check, any scalar to text, an empty value never). T = Poco::JSON::Object gives a copy
/// of the object the value holds. Failures throw JsonError (valueConversionErrorFormat, or
/// notAnObjectFormat for objects); a null object pointer throws BadOptionalAccess.
template <typename T>
T convertValue(const Poco::Dynamic::Var& value, const std::string& documentName, const std::string& fieldName)
{
    if constexpr (std::is_same_v<T, Poco::JSON::Object>) {
        try {
            return internals::objectOf(value);
        } catch (const Poco::Exception& cause) {
            internals::throwValueConversionError(cause, notAnObjectFormat, value, documentName, fieldName, nullptr);
        }
    } else {
        try {
            return value.convert<T>();
        } catch (const std::exception& cause) {
            internals::throwValueConversionError(cause, valueConversionErrorFormat, value, documentName, fieldName,
                                                 typeid(T).name());
        }
    }
}

/// An object value as a map from member name to the member converted to T (in name order).
template <typename T>
std::map<std::string, T> convertToMap(const Poco::Dynamic::Var& value, const std::string& documentName,
                                      const std::string& fieldName)
{
    const Poco::JSON::Object object = convertValue<Poco::JSON::Object>(value, documentName, fieldName);
    std::map<std::string, T> result;
    for (const auto& member : object) {
        result.emplace(member.first, convertValue<T>(member.second, documentName, member.first));
    }
    return result;
}

/// An array value as a list of its elements converted to T, in order; an element's field name in
/// messages is the field name followed by its index in brackets. A value that is not an array throws
/// JsonError (notAnArrayFormat).
template <typename T>
std::vector<T> convertToVector(const Poco::Dynamic::Var& value, const std::string& documentName,
                               const std::string& fieldName)
{
    Poco::JSON::Array array;
    try {
        array = internals::arrayOf(value);
    } catch (const Poco::Exception& cause) {
        internals::throwValueConversionError(cause, notAnArrayFormat, value, documentName, fieldName, nullptr);
    }
    std::vector<T> result;
    result.reserve(array.size());
    for (std::size_t index = 0; index < array.size(); ++index) {
        result.push_back(
            convertValue<T>(array.get(static_cast<unsigned int>(index)), documentName,
                            fieldName + "[" + std::to_string(index) + "]"));
    }
    return result;
}

/// The parsed object, or empty when Serializer::parseBuffer fails (a text that is no JSON object).
fundamentals::Optional<Poco::JSON::Object> parseObject(const std::string& text);

/// A copy of the object, or empty for a null pointer.
fundamentals::Optional<Poco::JSON::Object> toOptionalObject(const Poco::JSON::Object::Ptr& object);

} // namespace holvex::json

namespace holvex::fundamentals {
using json::stringify;
} // namespace holvex::fundamentals
