/*
 * Reads and writes whole files in binary mode; readLines splits what readFile returns, and only
 * writeFile reports a failure.
 */
#include "testing/FileContents.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace testing_support {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> readLines(const std::filesystem::path& path)
{
    std::istringstream text(readFile(path));
    std::vector<std::string> lines;
    // Text "a\n\nb" gives "a", "" and "b"; a "\r" stays in its line.
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closing flushes the buffer, so a late write error shows in the check below instead of being
    // lost in the destructor.
    out.close();
    if (!out) {
        throw std::runtime_error("Could not write the file " + path.string());
    }
}

} // namespace testing_support
