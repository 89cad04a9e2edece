// The Windows command-line splitter and its writer: whatever a command line splits into is written
// back by argvToCommandLine into a line that splits into the same arguments, any one argument
// quoted by quoteArgument comes back unchanged, and any program text written by quoteProgram stays
// one word, adding none.
#include "oslayer/processes/CommandLine.h"
#include "testing/fuzz/FuzzInput.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = testing_support::fuzz::textOf(data, size);
    const auto arguments = oslayer::commandLineToArgv(text);
    if (!arguments || arguments->empty()) {
        std::abort();
    }
    // The program part has no escapes: one holding a double quote cannot be written back.
    if ((*arguments)[0].find('"') == std::string::npos) {
        const auto again = oslayer::commandLineToArgv(oslayer::argvToCommandLine(*arguments));
        if (!again || *again != *arguments) {
            std::abort();
        }
    }
    // A NUL ends a command line, so only the text before it can travel as an argument.
    const std::string argument = text.substr(0, text.find('\0'));
    for (const bool alwaysQuote : {false, true}) {
        const auto split = oslayer::commandLineToArgv("program " + oslayer::quoteArgument(argument, alwaysQuote));
        if (!split || *split != std::vector<std::string>{"program", argument}) {
            std::abort();
        }
    }
    for (const bool alwaysQuote : {false, true}) {
        const auto words = oslayer::commandLineToArgv(oslayer::quoteProgram(argument, alwaysQuote) + " x");
        if (!words || words->size() != 2 || words->back() != "x") {
            std::abort();
        }
    }
    return 0;
}
