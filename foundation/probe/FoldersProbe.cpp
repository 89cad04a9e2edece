// Test support: prints the folder of the running program and the default library folder, one a
// line, and the lines logged meanwhile on its error output, so that a test can run it from a
// folder of its choosing.

#include "foundation/windows/KnownFolders.h"
#include "testing/LogCapture.h"

#include <csignal>
#include <iostream>

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    const testing_support::LogCapture capture;
    std::cout << holvex::file_system::executableFolder() << '\n'
              << holvex::file_system::defaultLibraryFolder() << '\n';
    std::cerr << capture.dump();
    return 0;
}
