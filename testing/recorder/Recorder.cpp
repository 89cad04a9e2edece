// orv-recorder: a program for end-to-end tests. It writes what it was started with (arguments,
// working folder, environment, user id and process id) to the file that ORV_RECORDER_OUTPUT names,
// then waits ORV_RECORDER_DELAY_MS milliseconds and exits with ORV_RECORDER_EXIT_CODE (0 when
// unset). The file is written whole under another name and renamed, so a reader never sees half of
// it. testing/Recording.h reads it back.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

namespace {

void item(std::string& out, const char* tag, const std::string& bytes)
{
    out += tag;
    out += ' ';
    out += std::to_string(bytes.size());
    out += '\n';
    out += bytes;
    out += '\n';
}

long number(const char* name, long otherwise)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return otherwise;
    }
    return std::strtol(text, nullptr, 10);
}

} // namespace

int main(int argc, char** argv)
{
    std::string out;
    for (int index = 0; index < argc; ++index) {
        item(out, "arg", argv[index]);
    }
    char folder[4096];
    item(out, "cwd", ::getcwd(folder, sizeof folder) != nullptr ? folder : "");
    item(out, "uid", std::to_string(::getuid()));
    item(out, "pid", std::to_string(::getpid()));
    for (char** entry = environ; *entry != nullptr; ++entry) {
        item(out, "env", *entry);
    }

    if (const char* output = std::getenv("ORV_RECORDER_OUTPUT"); output != nullptr && *output != '\0') {
        const std::string temporary = std::string(output) + ".part-" + std::to_string(::getpid());
        std::FILE* file = std::fopen(temporary.c_str(), "wb");
        if (file == nullptr || std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fclose(file) != 0
            || std::rename(temporary.c_str(), output) != 0) {
            std::perror("orv-recorder");
            return 120;
        }
    }
    const long delay = number("ORV_RECORDER_DELAY_MS", 0);
    if (delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    return static_cast<int>(number("ORV_RECORDER_EXIT_CODE", 0));
}
