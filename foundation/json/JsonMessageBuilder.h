#pragma once
// A minimal JSON writer for small fixed-shape messages (the older problem messages): objects,
// strings and booleans, written compactly with members in ascending byte order of their keys.

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace holvex::fundamentals {

class JsonMessageBuilder {
public:
    class JsonVar {
    public:
        virtual ~JsonVar() = default;
        /// The compact JSON text of the value.
        virtual std::string toString() const = 0;
    };

    /// Members are kept and written in ascending byte order of their keys; keys are written as
    /// given, without escaping. Adding a member replaces one with the same key.
    class JsonObject : public JsonVar {
    public:
        /// The new, empty nested object, for the caller to fill; it lives as long as this object
        /// holds it.
        std::shared_ptr<JsonObject> addObject(const std::string& key);
        void addString(const std::string& key, std::string_view text);
        void addBoolean(const std::string& key, bool value);
        std::string toString() const override;

    private:
        std::map<std::string, std::shared_ptr<JsonVar>> members_;
    };

    /// A string value, escaped once when it is made: backslash, double quote and the control
    /// characters U+0000 to U+001F; every other byte (non-ASCII UTF-8 included) stays as it is.
    class JsonString : public JsonVar {
    public:
        explicit JsonString(std::string_view text);
        std::string toString() const override;

    private:
        std::string escaped_;
    };

    class JsonBoolean : public JsonVar {
    public:
        explicit JsonBoolean(bool value) : value_(value) {}
        std::string toString() const override;

    private:
        bool value_;
    };

    /// Adds "ProblemReport" with the report name and an empty "Arguments" object to `object`, and
    /// answers the arguments object for the caller to fill.
    static std::shared_ptr<JsonObject> startProblemReport(JsonObject& object, std::string_view reportName);
};

} // namespace holvex::fundamentals
