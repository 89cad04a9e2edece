#include "testing/BuildTree.h"

#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

namespace testing_support {
namespace {

std::filesystem::path findBuildFolder()
{
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    for (std::filesystem::path folder = program.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (std::filesystem::exists(folder / "CMakeCache.txt")) {
            return folder;
        }
        if (folder == folder.root_path()) {
            break;
        }
    }
    throw std::runtime_error("no build folder (CMakeCache.txt) above " + program.string());
}

} // namespace

const char* buildTreePath(const char* relative)
{
    static const std::filesystem::path buildFolder = findBuildFolder();
    // Callers keep the text as a const char*: each answer is kept for the process's lifetime (a deque
    // never moves its elements).
    static std::mutex mutex;
    static std::deque<std::string> answers;
    const std::string path = (buildFolder / relative).lexically_normal().string();
    const std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& answer : answers) {
        if (answer == path) {
            return answer.c_str();
        }
    }
    return answers.emplace_back(path).c_str();
}

} // namespace testing_support
