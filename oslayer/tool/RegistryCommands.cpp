// orv-oslayer commands for the registry and the user's geographic location.

#include "oslayer/system/GeoLocation.h"
#include "oslayer/registry/RegistryStore.h"
#include "oslayer/seeds/LanguageSeeds.h"
#include "oslayer/seeds/RegistrySeeds.h"
#include "oslayer/tool/ToolCommands.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

namespace oslayer::tool {

namespace {

const char* const registryUsage =
    "registry set <key> <name|@> <sz|expand_sz|dword|qword|binary> <data>   set a value (creates the key)\n"
    "  registry key <key> [full|read|none|inherit]   create a key, optionally setting its own access right\n"
    "  registry delete <key> [<name|@>]              delete a value, or the key with everything below it\n"
    "  registry get <key> <name|@>                   print a value's data\n"
    "  registry dump [<key>]                         print keys, rights and values in the text form\n"
    "  registry import <file|->                      seed keys, rights and values from the text form";

// Turns an error code into a yes or no for the caller, which picks the exit code. On failure it
// writes one line with the number and, if errorMessage has a text for it, that text in brackets.
bool report(ErrorCode error, const std::string& what, std::ostream& err)
{
    if (error == ERROR_SUCCESS) {
        return true;
    }
    err << "orv-oslayer registry: " << what << ": error " << error;
    const std::string message = errorMessage(error);
    if (!message.empty()) {
        err << " (" << message << ")";
    }
    err << '\n';
    return false;
}

// Writes the message itself when the path does not parse, so callers need only return exitUsage on
// an empty result.
std::optional<RegistryPath> keyArgument(const std::string& text, std::ostream& err)
{
    auto path = parseRegistryPath(text);
    if (!path) {
        err << "orv-oslayer registry: '" << text
            << "' does not start with HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER or HKEY_USERS\n";
    }
    return path;
}

// The empty string is the name of a key's default value, which the command line writes as @.
std::string valueName(const std::string& argument)
{
    return argument == "@" ? std::string() : argument;
}

/// Builds a value from the command line by way of the text form, so both accept the same data.
std::optional<RegistryValue> valueArgument(const std::string& name, const std::string& type,
                                           const std::string& data, std::ostream& err)
{
    // A key line goes first to give the value a section; this key is dropped again, as only the
    // value is returned.
    std::string line = "[HKEY_LOCAL_MACHINE]\n";
    std::string quotedName = "\"";
    for (const char c : name) {
        quotedName += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    }
    quotedName += '"';
    std::string quotedData;
    if (type == "sz" || type == "expand_sz") {
        quotedData = "\"";
        for (const char c : data) {
            if (c == '"' || c == '\\') {
                quotedData += '\\';
                quotedData += c;
            } else if (c == '\n') {
                // A raw line break would split the entry in two, so it is written as a backslash
                // and the letter n.
                quotedData += "\\n";
            } else {
                quotedData += c;
            }
        }
        quotedData += '"';
    } else {
        // Data of the other types goes in unquoted and unchanged, and an unknown type name is left
        // for the parser to judge too.
        quotedData = data;
    }
    // For the name Dir, type sz and data C:\a the line becomes "Dir"=sz:"C:\\a".
    line += quotedName + '=' + type + ':' + quotedData + '\n';
    try {
        auto sections = parseRegistryText(line);
        // at() throws if the text gave no section or no value, so that case reaches the catch
        // below like a parse error.
        return sections.at(0).values.at(0);
    } catch (const std::exception& error) {
        err << "orv-oslayer registry: bad value: " << error.what() << '\n';
        return std::nullopt;
    }
}

void printData(const RegistryValue& value, std::ostream& out)
{
    switch (value.type) {
    case RegistryValueType::String:
    case RegistryValueType::ExpandString: out << value.text << '\n'; break;
    case RegistryValueType::DWord:
    case RegistryValueType::QWord: out << value.number << '\n'; break;
    // The remaining types print as two hex digits per byte, high half first: the bytes 0x0f 0xa0
    // give 0fa0.
    default: {
        static const char digits[] = "0123456789abcdef";
        for (const std::uint8_t byte : value.bytes) {
            out << digits[byte >> 4] << digits[byte & 0xf];
        }
        out << '\n';
    }
    }
}

// Finds each wanted key in a loaded copy of its hive and prints the tree below it. If a later hive
// fails, the trees already printed stay in the output and the result is exitFailure.
int dump(const Arguments& args, std::ostream& out, std::ostream& err)
{
    std::vector<RegistryPath> keys;
    if (args.size() > 1) {
        const auto key = keyArgument(args[1], err);
        if (!key) {
            return exitUsage;
        }
        keys.push_back(*key);
    } else {
        for (const auto hive : {RegistryHive::LocalMachine, RegistryHive::CurrentUser, RegistryHive::Users}) {
            // An empty subKey names the root of the hive, so the whole hive is printed.
            keys.push_back(RegistryPath{hive, {}});
        }
    }
    bool first = true;
    for (const auto& key : keys) {
        RegistryKeyNode root;
        if (!report(registryLoadHive(key.hive, root), std::string("cannot read ") + hiveName(key.hive), err)) {
            return exitFailure;
        }
        // node points into root, so root has to live until the tree is formatted.
        const RegistryKeyNode* node = &root;
        std::istringstream components(key.subKey);
        // The path is walked one component at a time: Software\Demo looks up Software, then Demo
        // below it. An empty path gives no component and leaves node at the root; a missing key
        // makes it null and ends the loop.
        for (std::string component; node != nullptr && std::getline(components, component, '\\');) {
            node = node->findSubKey(component);
        }
        if (node == nullptr) {
            report(ERROR_FILE_NOT_FOUND, "no key " + key.text(), err);
            return exitFailure;
        }
        out << (first ? "" : "\n") << formatRegistryTree(key, *node);
        first = false;
    }
    return exitSuccess;
}

// Works in two stages: the whole text is parsed first, then each hive named in it is updated once.
// A text that does not parse therefore changes nothing, but a hive that cannot be written leaves
// the hives before it already updated.
int import(const std::string& source, std::ostream& err)
{
    std::string text;
    if (source == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream file(source, std::ios::binary);
        if (!file) {
            err << "orv-oslayer registry: cannot read '" << source << "'\n";
            return exitFailure;
        }
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    std::vector<RegistrySection> sections;
    try {
        sections = parseRegistryText(text);
    } catch (const std::invalid_argument& error) {
        // Only a parse error counts as wrong usage; other standard exceptions pass on to main,
        // which returns exitFailure.
        err << "orv-oslayer registry: " << error.what() << '\n';
        return exitUsage;
    }
    // The pointers refer to elements of sections, so that vector must not change until the last
    // hive is written. Within a hive the sections keep the order of the text and are applied in
    // that order.
    std::map<RegistryHive, std::vector<const RegistrySection*>> byHive;
    for (const auto& section : sections) {
        byHive[section.key.hive].push_back(&section);
    }
    for (const auto& [hive, sectionsOfHive] : byHive) {
        // A structured binding cannot be captured in C++17 (clang rejects it): capture a reference.
        const auto& hiveSections = sectionsOfHive;
        const ErrorCode error = registryUpdateHive(hive, [&](RegistryKeyNode& root) {
            for (const RegistrySection* section : hiveSections) {
                RegistryKeyNode* node = &root;
                std::istringstream components(section->key.subKey);
                for (std::string component; std::getline(components, component, '\\');) {
                    // subKey gives a node to go on with at every step, so keys missing on the way
                    // are created, unlike findSubKey, which can return null.
                    node = &node->subKey(component);
                }
                // A section that states no right leaves the key's present one alone.
                if (section->access) {
                    node->access = section->access;
                }
                for (const auto& value : section->values) {
                    node->setValue(value);
                }
            }
            return ERROR_SUCCESS;
        });
        if (!report(error, std::string("cannot write ") + hiveName(hive), err)) {
            return exitFailure;
        }
    }
    return exitSuccess;
}

int registryCommand(const Arguments& args, std::ostream& out, std::ostream& err)
{
    const std::string verb = args.empty() ? std::string() : args[0];
    if (verb == "set" && args.size() == 5) {
        const auto key = keyArgument(args[1], err);
        // The value is read only if the key was good, so one test covers both: when value is set,
        // key is set too, and a failure has already been reported.
        const auto value = key ? valueArgument(valueName(args[2]), args[3], args[4], err) : std::nullopt;
        if (!value) {
            return exitUsage;
        }
        return report(registrySeedValue(*key, *value), "cannot set " + key->text() + " " + args[2], err)
                   ? exitSuccess : exitFailure;
    }
    if (verb == "key" && (args.size() == 2 || args.size() == 3)) {
        const auto key = keyArgument(args[1], err);
        if (!key) {
            return exitUsage;
        }
        // Stays empty for inherit, so that registrySeedKey is called with no right for the key
        // itself.
        std::optional<RegistryAccess> access;
        if (args.size() == 3 && args[2] != "inherit") {
            access = accessFromName(args[2]);
            if (!access) {
                err << "orv-oslayer registry: access is full, read, none or inherit\n";
                return exitUsage;
            }
        }
        ErrorCode error = ERROR_SUCCESS;
        if (args.size() == 3) {
            error = registrySeedKey(*key, access);
        } else {
            // Creates the key but keeps a right it already has.
            error = registryUpdateHive(key->hive, [&](RegistryKeyNode& root) {
                RegistryKeyNode* node = &root;
                std::istringstream components(key->subKey);
                for (std::string component; std::getline(components, component, '\\');) {
                    // A doubled backslash gives an empty component: A\\B splits into A, an empty
                    // name and B, and is refused with ERROR_BAD_PATHNAME.
                    if (component.empty()) {
                        return ERROR_BAD_PATHNAME;
                    }
                    node = &node->subKey(component);
                }
                return ERROR_SUCCESS;
            });
        }
        return report(error, "cannot create " + key->text(), err) ? exitSuccess : exitFailure;
    }
    if (verb == "delete" && (args.size() == 2 || args.size() == 3)) {
        const auto key = keyArgument(args[1], err);
        if (!key) {
            return exitUsage;
        }
        // An absent name and an empty one differ: without a third word the key itself goes, while
        // @ becomes the empty name and removes only the default value.
        const auto name = args.size() == 3 ? std::optional<std::string>(valueName(args[2])) : std::nullopt;
        return report(registrySeedRemove(*key, name), "cannot delete from " + key->text(), err) ? exitSuccess
                                                                                               : exitFailure;
    }
    if (verb == "get" && args.size() == 3) {
        const auto key = keyArgument(args[1], err);
        if (!key) {
            return exitUsage;
        }
        RegistryKeyNode root;
        if (!report(registryLoadHive(key->hive, root), "cannot read " + key->text(), err)) {
            return exitFailure;
        }
        const RegistryKeyNode* node = &root;
        std::istringstream components(key->subKey);
        for (std::string component; node != nullptr && std::getline(components, component, '\\');) {
            node = node->findSubKey(component);
        }
        const RegistryValue* value = node == nullptr ? nullptr : node->findValue(valueName(args[2]));
        if (value == nullptr) {
            report(ERROR_FILE_NOT_FOUND, "no value " + args[2] + " in " + key->text(), err);
            return exitFailure;
        }
        printData(*value, out);
        return exitSuccess;
    }
    if (verb == "dump" && args.size() <= 2) {
        return dump(args, out, err);
    }
    if (verb == "import" && args.size() == 2) {
        return import(args[1], err);
    }
    err << "usage: " << registryUsage << '\n';
    return exitUsage;
}

int geoCommand(const Arguments& args, std::ostream& out, std::ostream& err)
{
    if (args.size() == 2 && args[0] == "set") {
        GeoId id = GEOID_NOT_AVAILABLE;
        if (args[1] != "none") {
            // Nine digits at most keep the number within 32 bits: 999999999 is below 2147483647,
            // so stol cannot overflow.
            const bool numeric = args[1].find_first_not_of("0123456789") == std::string::npos && args[1].size() <= 9;
            // Looked up even for a word of digits, and a match wins over the plain number.
            const auto known = geoIdFromCode(args[1]);
            if (!known && !numeric) {
                err << "orv-oslayer geo: unknown nation '" << args[1] << "'\n";
                return exitUsage;
            }
            // A number the machine does not know is stored as given, to make lookups fail.
            id = known ? *known : static_cast<GeoId>(std::stol(args[1]));
        }
        return report(setUserGeoId(id), "cannot set the user's nation", err) ? exitSuccess : exitFailure;
    }
    if (args.size() == 1 && args[0] == "get") {
        const GeoId id = getUserGeoId(GEOCLASS_NATION);
        if (id == GEOID_NOT_AVAILABLE) {
            out << "none\n";
            return exitSuccess;
        }
        // Either code may be missing, for instance for a number stored by set that belongs to no
        // known nation; the word unknown keeps three columns in the line.
        const auto iso2 = geoInfo(id, GEO_ISO2);
        const auto iso3 = geoInfo(id, GEO_ISO3);
        out << id << ' ' << (iso2 ? *iso2 : "unknown") << ' ' << (iso3 ? *iso3 : "unknown") << '\n';
        return exitSuccess;
    }
    err << "usage: geo set <ISO2|ISO3|number|none> | geo get\n";
    return exitUsage;
}

const ToolCommandRegistration registryRegistration{"registry", registryUsage, &registryCommand};
const ToolCommandRegistration geoRegistration{
    "geo", "geo set <ISO2|ISO3|number|none>   set the user's nation\n  geo get   print the user's nation: id ISO2 ISO3, or none",
    &geoCommand};

} // namespace

} // namespace oslayer::tool
