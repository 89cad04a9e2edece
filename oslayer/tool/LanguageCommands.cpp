// orv-oslayer commands for the national-language settings: the user's interface language and
// failures of locale lookups.

#include "oslayer/system/NationalLanguage.h"
#include "oslayer/seeds/LanguageSeeds.h"
#include "oslayer/tool/ToolCommands.h"

#include <cstdio>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

using oslayer::tool::Arguments;
using oslayer::tool::exitFailure;
using oslayer::tool::exitSuccess;
using oslayer::tool::exitUsage;

constexpr const char* languageUsage =
    "language dump                        print the user's interface language and the seeded failures\n"
    "  language ui <name>|<id>|none         seed the interface language (\"es-AR\", 0x2C0A), or drop it\n"
    "  language fail <LOCALE_...> <error>   make locale lookups of that kind fail (0: no longer)";

std::string hexId(oslayer::LangId id)
{
    // Six characters and the terminator fit a 16-bit identifier: 0x2C0A prints as "0x2C0A", and
    // smaller values are padded to four digits.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(id));
    return text;
}

/// A locale by name or by identifier (decimal or 0x-hexadecimal), or nullptr.
const oslayer::LocaleFacts* localeArgument(const std::string& text)
{
    // The name is tried first, so the text is read as a number only when no locale is called that.
    if (const oslayer::LocaleFacts* facts = oslayer::findLocale(text)) {
        return facts;
    }
    try {
        std::size_t used = 0;
        // Base 0 lets the prefix choose the notation, so "0x2C0A" and "11274" give the same
        // identifier.
        const unsigned long id = std::stoul(text, &used, 0);
        // The range is tested before the cast, so a larger number is refused rather than cut down
        // to some other locale's identifier. "-1" wraps to the largest unsigned long and fails the
        // same test.
        return used == text.size() && id <= 0xFFFF ? oslayer::findLocale(static_cast<oslayer::Lcid>(id)) : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

int language(const Arguments& args, std::ostream& out, std::ostream& err)
{
    if (args.size() == 1 && args[0] == "dump") {
        const oslayer::LangId id = oslayer::getUserDefaultUiLanguage();
        const oslayer::LocaleFacts* facts = oslayer::findLocale(id);
        // An identifier without a known locale is still shown in hexadecimal, with "unknown" in
        // place of the name.
        out << "ui\t" << hexId(id) << '\t' << (facts != nullptr ? facts->name : "unknown") << '\n';
        for (const auto& [type, error] : oslayer::localeInfoFailures()) {
            out << "fail\t" << oslayer::localeInfoTypeName(type).value_or("?") << '\t' << error << '\n';
        }
        return exitSuccess;
    }
    if (args.size() == 2 && args[0] == "ui") {
        // Stays empty for "none", which is how the setter is told to drop the seeded language. An
        // unknown locale returns before the setter is called, so a typing error does not drop it.
        std::optional<oslayer::LangId> id;
        if (args[1] != "none") {
            const oslayer::LocaleFacts* facts = localeArgument(args[1]);
            if (facts == nullptr) {
                err << "unknown locale '" << args[1] << "'\n";
                return exitUsage;
            }
            // The identifier comes from the locale found, so a name and a number for the same
            // locale seed the same value.
            id = facts->id;
        }
        const oslayer::ErrorCode error = oslayer::setUserUiLanguage(id);
        if (error != oslayer::ERROR_SUCCESS) {
            err << "cannot set the interface language: error " << error << '\n';
            return exitFailure;
        }
        return exitSuccess;
    }
    if (args.size() == 3 && args[0] == "fail") {
        const auto type = oslayer::localeInfoTypeFromName(args[1]);
        if (!type) {
            err << "unknown kind of locale fact '" << args[1] << "'\n";
            return exitUsage;
        }
        std::size_t used = 0;
        unsigned long error = 0;
        try {
            error = std::stoul(args[2], &used, 0);
        } catch (const std::exception&) {
            used = 0;
        }
        // Refuses unreadable text, trailing characters and, where unsigned long has 64 bits,
        // values that would not fit a 32-bit error number.
        if (used == 0 || used != args[2].size() || error > 0xFFFFFFFFUL) {
            err << "not an error number: '" << args[2] << "'\n";
            return exitUsage;
        }
        oslayer::seedLocaleInfoFailure(*type, static_cast<oslayer::ErrorCode>(error));
        return exitSuccess;
    }
    err << "usage: " << languageUsage << '\n';
    return exitUsage;
}

// The name, the text and the function are all constants, so this object does not depend on the
// order in which other static objects are built.
const oslayer::tool::ToolCommandRegistration languageCommand{"language", languageUsage, &language};

} // namespace
