// orv-quv-store-probe: runs the desktop client's store detection and launches in a process of its
// own, since the detected products and the installed-products cache last for the whole process.
// Each argument is a step, done in order:
//   database   print "database <path>" with the desktop client's database file
//   detect     print "detected <game> ..." (the set, in order)
//   <game>     launch the game; print "launched" or "error <message>"
// Finally every log line, as "log <level letter>: <text>".

#include "foundation/TracedError.h"
#include "launcher/games/QuvHandling.h"
#include "storage/HolvexDb.h"
#include "testing/LogCapture.h"

#include <QCoreApplication>
#include <QString>

#include <csignal>
#include <exception>
#include <iostream>
#include <string>

namespace {

std::string errorText(const std::exception& error)
{
    if (const auto* traced = dynamic_cast<const holvex::error_handling::TracedError*>(&error)) {
        return traced->message();
    }
    return error.what();
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);
    testing_support::LogCapture capture;
    for (int index = 1; index < argc; ++index) {
        const std::string step = argv[index];
        try {
            if (step == "database") {
                std::cout << "database " << holvex::product_storage::holvex_db::databasePath() << '\n';
            } else if (step == "detect") {
                orv::quv_handling::QuvDetector detector;
                const auto games = detector.detect();
                std::cout << "detected";
                for (const auto& game : games) {
                    std::cout << ' ' << game.toStdString();
                }
                std::cout << '\n';
            } else {
                orv::quv_handling::QuvLauncher launcher;
                launcher.launch(orv::environment::OrvGameId(QString::fromStdString(step)));
                std::cout << "launched\n";
            }
        } catch (const std::exception& error) {
            std::cout << "error " << errorText(error) << '\n';
        }
    }
    for (const std::string& line : testing_support::levelTaggedLines(capture)) {
        std::cout << "log " << line << '\n';
    }
    return 0;
}
