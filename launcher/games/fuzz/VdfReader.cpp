// Steam's VDF/ACF reader (library list and app manifests) over any text, read as a file is read.
// "#include"/"#base" names resolve against an empty working folder, so the text reaches only itself.
#include "launcher/games/VdfReader.h"
#include "testing/fuzz/FuzzInput.h"

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::filesystem::current_path(testing_support::fuzz::scratchFolder());
    return 0;
}

namespace {

// The tree as text, children and attributes in sorted order, so that two reads compare.
void describe(const sarn::vdf::basic_object& root, std::string& out)
{
    std::vector<const sarn::vdf::basic_object*> pending{&root};
    while (!pending.empty()) {
        const sarn::vdf::basic_object* object = pending.back();
        pending.pop_back();
        out += '{' + object->name + '|';
        std::vector<std::pair<std::string, std::string>> attributes(object->attributes.begin(), object->attributes.end());
        std::sort(attributes.begin(), attributes.end());
        for (const auto& [key, value] : attributes) {
            out += key + '=' + value + ';';
        }
        std::vector<std::string> names;
        for (const auto& [name, child] : object->children) {
            if (!child || child->name != name) {
                std::abort();
            }
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            pending.push_back(object->children.at(name).get());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = testing_support::fuzz::textOf(data, size);
    // The fuzzer's own buffer ends where the input ends, so a read past the text is caught.
    const char* first = reinterpret_cast<const char*>(data);
    std::string fromText;
    try {
        describe(sarn::vdf::parseText(first, first + size), fromText);
    } catch (const std::runtime_error&) {
        return 0;
    } catch (const std::length_error&) {
        return 0; // an included name that is no readable file
    }
    // The stream and file readers read the same bytes, and must see the same tree.
    std::string fromStream;
    std::istringstream stream(text);
    describe(sarn::vdf::readObject(stream), fromStream);
    std::string fromFile;
    describe(sarn::vdf::readFile(testing_support::fuzz::writeScratchFile("library.vdf", data, size)), fromFile);
    if (fromStream != fromText || fromFile != fromText) {
        std::abort();
    }
    return 0;
}
