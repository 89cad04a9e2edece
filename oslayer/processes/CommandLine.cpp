/*
 * Splits command lines into arguments by Windows' quoting rules and builds lines that split back.
 * The first argument follows different rules from the rest, so argvToCommandLine writes it with
 * quoteProgram and the others with quoteArgument; both must stay in step with how
 * commandLineToArgv reads. getCommandLine takes the process's arguments from /proc and joins them
 * the same way.
 */
#include "oslayer/processes/CommandLine.h"

#include "oslayer/WinError.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits.h>
#include <unistd.h>

namespace oslayer {

namespace {

// Narrower than the test that ends the program: a line feed ends an unquoted program but does not
// separate arguments, so "a\nb" gives "a" and "\nb".
bool isSeparator(char c)
{
    return c == ' ' || c == '\t';
}

std::optional<std::string> runningProgramPath()
{
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) {
        setLastError(fromErrno(errno));
        return std::nullopt;
    }
    // readlink writes no terminating NUL and tells only the length, so the buffer is cut to it.
    path.resize(static_cast<std::size_t>(length));
    return path;
}

} // namespace

std::optional<std::vector<std::string>> commandLineToArgv(std::string_view commandLine)
{
    // Done before the test for an empty line, so a line that starts with NUL also gives the
    // running program's path.
    if (const auto nul = commandLine.find('\0'); nul != std::string_view::npos) {
        commandLine = commandLine.substr(0, nul);
    }
    if (commandLine.empty()) {
        auto program = runningProgramPath();
        if (!program) {
            return std::nullopt;
        }
        return std::vector<std::string>{*program};
    }

    std::vector<std::string> arguments;
    std::size_t position = 0;
    const std::size_t size = commandLine.size();

    // The program: no escapes at all.
    std::string program;
    // Whatever follows the closing quote starts the next argument even without a blank: `"a"b`
    // gives `a` and `b`. Without a closing quote the program takes the whole rest.
    if (commandLine[0] == '"') {
        position = 1;
        while (position < size && commandLine[position] != '"') {
            program += commandLine[position++];
        }
        if (position < size) {
            ++position; // the closing quote
        }
    } else {
        // The cast keeps UTF-8 bytes from 0x80 up from comparing as negative and ending the
        // program. A line that starts with a blank gets an empty program.
        while (position < size && static_cast<unsigned char>(commandLine[position]) > 0x20) {
            program += commandLine[position++];
        }
    }
    arguments.push_back(std::move(program));

    for (;;) {
        while (position < size && isSeparator(commandLine[position])) {
            ++position;
        }
        // Trailing blanks add no argument; an empty one has to be written as `""`.
        if (position >= size) {
            break;
        }
        std::string argument;
        bool quoted = false;
        while (position < size && (quoted || !isSeparator(commandLine[position]))) {
            const char c = commandLine[position];
            if (c == '\\') {
                std::size_t backslashes = 0;
                while (position < size && commandLine[position] == '\\') {
                    ++backslashes;
                    ++position;
                }
                // Three backslashes before a quote give one backslash and a literal quote. Four
                // give two, and the quote stays in place to open or close a quoted part.
                if (position < size && commandLine[position] == '"') {
                    argument.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        argument += '"';
                        ++position;
                    }
                    // With an even count the quote is handled by the next round.
                } else {
                    argument.append(backslashes, '\\');
                }
            } else if (c == '"') {
                ++position;
                // `"a""b c"` gives `a"b` and `c`: the doubled quote ends the quoted part, so the
                // blank separates, and the last quote opens a part that holds nothing.
                if (quoted && position < size && commandLine[position] == '"') {
                    argument += '"';
                    ++position;
                    quoted = false;
                } else {
                    quoted = !quoted;
                }
            } else {
                argument += c;
                ++position;
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::string quoteArgument(std::string_view argument, bool alwaysQuote)
{
    // An empty argument must be quoted or it would vanish between the blanks. Backslashes alone
    // need no quotes, as they are literal unless a double quote follows.
    if (!alwaysQuote && !argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    // Backslashes are held back until the next character shows whether they need doubling.
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Doubles the held backslashes and adds one for the quote itself: one backslash and a
            // quote become three backslashes and a quote.
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    // Backslashes at the end now stand before the closing quote. Undoubled, an odd number of them
    // would turn that quote into a literal one.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::string quoteProgram(std::string_view program, bool alwaysQuote)
{
    // Only a leading quote matters: the reader would take it as the start of a quoted program,
    // while the one in `a"b` is read as it stands.
    bool needsQuotes = alwaysQuote || program.empty() || program.front() == '"';
    for (const char c : program) {
        if (static_cast<unsigned char>(c) <= 0x20) {
            needsQuotes = true;
        }
    }
    if (!needsQuotes) {
        return std::string(program);
    }
    // The program has no escapes: its own double quotes are left out, as written they would end
    // it early and make the rest further arguments.
    std::string quoted = "\"";
    for (const char c : program) {
        if (c != '"') {
            quoted += c;
        }
    }
    return quoted + '"';
}

std::string argvToCommandLine(const std::vector<std::string>& arguments)
{
    // An empty list gives an empty line, which commandLineToArgv reads as the running program's
    // path, not as no arguments.
    std::string commandLine;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (index > 0) {
            commandLine += ' ';
            commandLine += quoteArgument(arguments[index]);
        } else {
            commandLine += quoteProgram(arguments[index]);
        }
    }
    return commandLine;
}

std::optional<std::string> getCommandLine()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    if (!file) {
        setLastError(fromErrno(errno));
        return std::nullopt;
    }
    const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        setLastError(fromErrno(EIO));
        return std::nullopt;
    }
    std::vector<std::string> arguments;
    std::size_t begin = 0;
    while (begin < content.size()) {
        // Each argument ends with a NUL. Stepping past it keeps empty arguments, so "a", NUL, NUL,
        // "b", NUL gives `a`, an empty one and `b`, with nothing added after the last.
        std::size_t end = content.find('\0', begin);
        if (end == std::string::npos) {
            end = content.size();
        }
        arguments.emplace_back(content, begin, end - begin);
        begin = end + 1;
    }
    return argvToCommandLine(arguments);
}

} // namespace oslayer
