#pragma once
// A scratch folder for one test or fixture.

#include <filesystem>
#include <string>

namespace testing_support {

/// A new, empty folder of its own under the system's temporary folder, named after the prefix;
/// removed with its content on destruction (content a test left read-only included). Throws
/// std::runtime_error when it cannot be made.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix = "orv-test");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const noexcept { return path_; }
    /// The folder's path joined with a name.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace testing_support
