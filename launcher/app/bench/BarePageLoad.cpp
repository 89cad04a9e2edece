// orv-bare-page-load <page file> <storage folder> [engine switches...]
//
// The launcher's page load with nothing of the launcher around it: one QWebEngineView, the default
// profile on a storage folder of its own (as the launcher keeps its own), and a QWebChannel that
// publishes bare objects under the launcher's channel names through the launcher's own bootstrap
// script. The Qt attributes are the ones the launcher sets before its application object exists.
// When the page calls application.frontendLoadFinished() the program writes "Frontend loaded." on
// its standard error stream, as the launcher logs "The GUI was loaded successfully." there; the
// benchmark times both from the start of the process to that line. The program then runs on until
// it is ended, as the launcher does. The page's information lines come on the same stream, as
// "[JS] <line>": the end-to-end test of a remote page with many cross-site frames reads the bare
// engine's channel figures there, beside the launcher's.

#include "launcher/app/bench/BareContexts.h"
#include "launcher/frontend/FrontendContext.h"
#include "launcher/frontend/WebChannelBootstrap.h"

#include <QApplication>
#include <QDir>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using orv::frontend_contexts::ContextRegistration;
using orv::frontend_contexts::ContextRegistrations;

constexpr int pageWidth = 1000;
constexpr int pageHeight = 800;

// The launcher's channel names that the bare objects above do not cover.
constexpr const char* memberlessChannels[] = {"authentication", "game",   "gamepad", "metrics",
                                              "store",          "system", "user"};

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <page file> <storage folder> [engine switches...]\n", argv[0]);
        return 2;
    }
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseDesktopOpenGL, true);
    QApplication application(argc, argv);
    const QUrl page = QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1]));
    const QString storage = QString::fromLocal8Bit(argv[2]);

    orv::launcher_bench::BareApplicationContext applicationContext;
    orv::launcher_bench::BareApplicationWindowContext applicationWindowContext;
    orv::launcher_bench::BareConfigurationContext configurationContext;
    orv::launcher_bench::BareLogContext logContext;
    std::vector<std::unique_ptr<QObject>> memberless;
    ContextRegistrations contexts{
        {QStringLiteral("application"), {QStringLiteral("application"), &applicationContext, QStringLiteral("finalizeSetup")}},
        {QStringLiteral("applicationWindow"), {QStringLiteral("applicationWindow"), &applicationWindowContext, {}}},
        {QStringLiteral("configuration"), {QStringLiteral("configuration"), &configurationContext, {}}},
        {QStringLiteral("log"), {QStringLiteral("log"), &logContext, {}}},
    };
    for (const char* name : memberlessChannels) {
        memberless.push_back(std::make_unique<QObject>());
        contexts.emplace(QString::fromLatin1(name), ContextRegistration{QString::fromLatin1(name), memberless.back().get(), {}});
    }

    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    profile->setCachePath(QDir::cleanPath(storage + QStringLiteral("/cache")));
    profile->setPersistentStoragePath(QDir::cleanPath(storage + QStringLiteral("/persistent")));

    QWebEngineView view;
    QWebChannel channel;
    for (const auto& [name, registration] : contexts) {
        channel.registerObject(name, registration.contextObject);
    }
    view.page()->setWebChannel(&channel);
    QWebEngineScript script;
    script.setSourceCode(orv::launcher_ui::internals::webChannelBootstrap(
        QString::fromLatin1(orv::launcher_ui::internals::webChannelLibraryPath), contexts));
    script.setName(QStringLiteral("qwebchannel.js"));
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setRunsOnSubFrames(false);
    // On the profile, as the launcher holds it: the engine copies a page's scripts into every frame
    // the page makes, a profile's into each renderer once.
    profile->scripts()->insert(script);

    QObject::connect(&applicationContext, &orv::launcher_bench::BareApplicationContext::frontendLoadSignaled,
                     [] { std::fputs("Frontend loaded.\n", stderr); });
    // A page that cannot load will never report itself loaded: end at once instead of running on.
    QObject::connect(&view, &QWebEngineView::loadFinished, [](bool success) {
        std::fprintf(stderr, "Page load finished: %s.\n", success ? "success" : "failure");
        if (!success) {
            QCoreApplication::exit(1);
        }
    });

    view.resize(pageWidth, pageHeight);
    view.show();
    view.load(page);
    return QApplication::exec();
}
