#include "testing/TemporaryDirectory.h"

#include <stdexcept>
#include <system_error>

#include <stdlib.h>

namespace testing_support {

TemporaryDirectory::TemporaryDirectory(const std::string& prefix, const std::filesystem::path& parent)
{
    std::string pattern =
        ((parent.empty() ? std::filesystem::temp_directory_path() : parent) / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("Cannot create a temporary folder " + pattern);
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    if (kept_) {
        return;
    }
    namespace fs = std::filesystem;
    std::error_code ignored;
    // Undo what a test may have left read-only, then remove; what cannot be removed stays behind
    // in the temporary folder.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

} // namespace testing_support
