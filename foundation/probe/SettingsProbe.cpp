// Test support: the launcher's settings over a file, changed after another program replaced it.
//   orv-settings-probe <settings file> <the other program's file>
// Reads the settings file, moves the other program's file over it, sets "language" to "fr-FR",
// writes back, and again when the settings end. Prints "read" and the "language" the settings hold
// when the settings file could be read at the start, and "written" when the first write-back
// succeeded, one a line, and on its error output the lines logged meanwhile.

#include "foundation/settings/SettingsFiles.h"
#include "testing/LogCapture.h"

#include <csignal>
#include <cstdio>
#include <iostream>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 3) {
        std::cerr << "usage: orv-settings-probe <settings file> <the other program's file>\n";
        return 2;
    }
    const testing_support::LogCapture capture;
    {
        holvex::file_system::CopiedSettings settings(QString::fromLocal8Bit(argv[1]));
        if (!settings.fileName().isEmpty()) {
            std::cout << "read " << settings.value("language").toString().toStdString() << "\n";
        }
        if (std::rename(argv[2], argv[1]) != 0) {
            std::cerr << "cannot move the other program's file\n";
            return 2;
        }
        settings.setValue("language", "fr-FR");
        if (settings.commit()) {
            std::cout << "written\n";
        }
    }
    std::cerr << capture.dump();
    return 0;
}
