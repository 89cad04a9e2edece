// The machine-wide preference file (config.json) over any content: reads answer or throw Poco's
// conversion error, and a write stores its value while every other member of a readable file keeps
// its value.
#include "foundation/files/FileReading.h"
#include "foundation/json/Json.h"
#include "foundation/windows/KnownFolders.h"
#include "platform/PreferenceFiles.h"
#include "testing/fuzz/FuzzInput.h"

#include <Poco/Exception.h>

#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    testing_support::fuzz::useScratchMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace holvex::preferences;
    const std::filesystem::path path = holvex::file_system::systemPreferenceFilePath();
    testing_support::fuzz::writeMachineFile(path, data, size);
    // Parsed from the input itself, before the write below changes the file. No value means the
    // input is no readable object, and then only the written key is checked.
    const auto before = holvex::json::parseObject(testing_support::fuzz::textOf(data, size));

    PreferenceFile<std::string, SystemStoragePolicy> texts;
    PreferenceFile<int, SystemStoragePolicy> numbers;
    // The empty name is tried as well. A text read that throws skips the number read of that key,
    // and an exception of another kind escapes and ends the run.
    for (const auto& key : {std::string("language"), std::string("maxConcurrentDownloads"), std::string()}) {
        std::string text;
        int number = 0;
        try {
            (void)texts.read(key, text);
            (void)numbers.read(key, number);
        } catch (const Poco::Exception&) {
        }
    }
    // The input may hold this key already. Its value then changes rightly, which is why the
    // comparison below passes over it.
    const std::string key = "orvFuzzKey";
    texts.write(key, "written");
    std::string back;
    if (!texts.read(key, back) || back != "written") {
        std::abort();
    }
    if (!before.hasValue()) {
        return 0;
    }
    const auto text = holvex::file_system::readFile(path.string());
    const auto after = text.hasValue() ? holvex::json::parseObject(text.value()) : decltype(before)();
    if (!after.hasValue()) {
        std::abort();
    }
    // Looks only for members of the input that were lost or changed; the members are compared by
    // their JSON text.
    for (const auto& [name, value] : before.value()) {
        if (name != key &&
            (!after->has(name) || holvex::json::toJsonText(after->get(name)) != holvex::json::toJsonText(value))) {
            std::abort();
        }
    }
    return 0;
}
