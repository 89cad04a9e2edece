#pragma once
// A scratch folder for one test or fixture.

#include <filesystem>
#include <string>

namespace testing_support {

/// A new, empty folder of its own, named after the prefix, in the parent folder (which must exist;
/// the system's temporary folder when none is given); removed with its content on destruction
/// unless kept (content a test left read-only included). Throws std::runtime_error when it cannot be
/// made.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix = "orv-test", const std::filesystem::path& parent = {});
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const noexcept { return path_; }
    /// The folder's path joined with a name.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    /// Leaves the folder and its content in place on destruction, for a look afterwards (a tool's
    /// work kept on request or after a failure).
    void keep() noexcept { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

} // namespace testing_support
