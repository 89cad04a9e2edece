// A settings file's text changed line by line (foundation/settings/SettingsFilesText.h), over any text a user
// or another program may have left: no change leaves every byte as it was, and a change of every
// kind (a value over a key that may be there, keys in groups that may not, removals) ends.
#include "foundation/settings/SettingsFilesText.h"
#include "testing/fuzz/FuzzInput.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using holvex::file_system::spliceSettingsText;
    const std::string base = testing_support::fuzz::textOf(data, size);
    if (spliceSettingsText(base, "", {}) != base || spliceSettingsText(base, "", {"absent/key"}) != base) {
        std::abort();
    }
    // As the settings class writes such values.
    const std::string rendered = "[General]\nlanguage=de-DE\nnew=1\n\n[Added]\nkey=\"a, b\"\n\n"
                                 "[EditionsLastPlayed]\n7\\game=x\n\n[%General]\nodd=@@at\n";
    (void)spliceSettingsText(base, rendered, {"language", "Other/key", "EditionsLastPlayed/0//morlith", "a/b/c"});
    return 0;
}
