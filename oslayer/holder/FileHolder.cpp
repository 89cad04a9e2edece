// orv-file-holder: test support. Does one file call of the layer in a process of its own, so that
// share modes can be checked between processes:
//
//     orv-file-holder open <path> <access> <share> <disposition>
//     orv-file-holder delete <path>
//     orv-file-holder move <from> <to> <flags>
//     orv-file-holder replace <replaced> <replacement> <backup or ->
//     orv-file-holder durable <path> <size>
//     orv-file-holder durable-looked <path> <size>
//
// Numbers may be given in hex (0x...). It writes the last error of the call as a decimal number and
// a line end (0 when it succeeded). An open that succeeded is held until standard input ends, then
// closed; it also ends with its parent. "durable" replaces the file durably again and again with
// generations 1, 2, ... of generationBytes (oslayer/tests/Generations.h), writing each
// generation's number once its write returned, until a write fails (exit code 1); "durable-looked"
// does the same with a last look (that lets each write go ahead) before each move.

#include "oslayer/files/DurableFile.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/files/Files.h"
#include "oslayer/WinError.h"

#include "oslayer/tests/Generations.h"

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::uint32_t number(const char* text)
{
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
}

int report(bool succeeded)
{
    std::printf("%u\n", succeeded ? 0u : oslayer::getLastError());
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string call = argc > 1 ? argv[1] : "";
    if (call == "open" && argc == 6) {
        const oslayer::Handle file =
            oslayer::createFile(argv[2], number(argv[3]), number(argv[4]), number(argv[5]), 0);
        report(file != oslayer::INVALID_HANDLE_VALUE);
        if (file != oslayer::INVALID_HANDLE_VALUE) {
            while (std::fgetc(stdin) != EOF) {
            }
            oslayer::closeHandle(file);
        }
        return 0;
    }
    if (call == "delete" && argc == 3) {
        return report(oslayer::deleteFile(argv[2]));
    }
    if (call == "move" && argc == 5) {
        return report(oslayer::moveFileEx(argv[2], argv[3], number(argv[4])));
    }
    if (call == "replace" && argc == 5) {
        return report(oslayer::replaceFile(argv[2], argv[3], std::string(argv[4]) == "-" ? "" : argv[4], 0));
    }
    if ((call == "durable" || call == "durable-looked") && argc == 4) {
        const bool looked = call == "durable-looked";
        for (unsigned generation = 1;; ++generation) {
            const std::string bytes = oslayer_tests::generationBytes(generation, number(argv[3]));
            if (!(looked ? oslayer::writeFileDurably(argv[2], bytes, [] { return true; })
                         : oslayer::writeFileDurably(argv[2], bytes))) {
                return 1;
            }
            std::printf("%u\n", generation);
            std::fflush(stdout);
        }
    }
    std::fprintf(stderr, "usage: orv-file-holder open <path> <access> <share> <disposition> | delete <path> | "
                         "move <from> <to> <flags> | replace <replaced> <replacement> <backup or -> | durable <path> <size> | "
                         "durable-looked <path> <size>\n");
    return 2;
}
