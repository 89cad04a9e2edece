#pragma once
// Windows command lines: splitting one into arguments (CommandLineToArgvW), the inverse quoting that
// builds a command line which splits back into given arguments, and the process's own command line
// (GetCommandLineW), made on this host from the arguments the process was started with.
//
// Texts are UTF-8.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oslayer {

/// Splits a command line by Windows' rules:
/// - The first argument (the program) ends at the first character up to U+0020 or, when it starts
///   with a double quote, at the next double quote; it has no escapes.
/// - The others are separated by blanks and tabs. A double quote starts or ends a quoted part, in
///   which blanks and tabs are kept. 2n backslashes before a double quote give n backslashes and the
///   quote acts as above; 2n+1 backslashes before one give n backslashes and a literal double quote;
///   backslashes before anything else are literal. Inside a quoted part, two double quotes give one
///   literal double quote and end the quoted part.
/// - An empty command line gives the path of the running program.
/// The command line ends at its first NUL character. On failure (the running program's path is
/// unknown) the answer is empty and the last error says why.
std::optional<std::vector<std::string>> commandLineToArgv(std::string_view commandLine);

/// One argument (not the program) written so that commandLineToArgv gives it back: unchanged when it
/// is not empty and holds no blank, tab, line feed, vertical tab or double quote; otherwise in double
/// quotes, with a backslash before each double quote and the backslashes before a double quote or
/// the closing quote doubled. With `alwaysQuote` the quoted form is used for every argument.
std::string quoteArgument(std::string_view argument, bool alwaysQuote = false);

/// The program's text as the first part of a command line: in double quotes when it is empty, starts
/// with a double quote or holds a character up to U+0020 (with `alwaysQuote`, always). The first
/// argument has no escapes, so a double quote in a quoted program cannot be written: it is left
/// out, and the program, though not whole, stays the first argument and adds none.
std::string quoteProgram(std::string_view program, bool alwaysQuote = false);

/// The program and each further argument, quoted as above and joined by single blanks.
std::string argvToCommandLine(const std::vector<std::string>& arguments);

/// The running process's command line as Windows would report it: its arguments, as this host
/// started it with (/proc/self/cmdline), joined by argvToCommandLine. Empty when it cannot be read,
/// with the reason in the last error.
std::optional<std::string> getCommandLine();

} // namespace oslayer
