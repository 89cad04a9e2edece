#include "launcher/app/window/WindowConnections.h"

#include "launcher/app/Application.h"
#include "launcher/app/window/MainWindow.h"

#include <QObject>

namespace orv::launcher {

namespace {

void connectApplicationToWindow(Application& application, MainWindow& window)
{
    QObject::connect(&application, &Application::accessTokenRefreshed, &window, &MainWindow::onAccessTokenRefreshed);
    QObject::connect(&application, &Application::signInFinished, &window, &MainWindow::onSignInFinished);
    QObject::connect(&application, &Application::signInStarted, &window, &MainWindow::onSignInStarted);
    QObject::connect(&application, &Application::signOutFinished, &window, &MainWindow::onSignOutFinished);
    QObject::connect(&application, &Application::onlineStatusChanged, &window, &MainWindow::onOnlineStatusChanged);
    QObject::connect(&application, &Application::launchFailed, &window, &MainWindow::launchFailed);
    QObject::connect(&application, &Application::gamesDetected, &window, &MainWindow::gamesDetected);
    QObject::connect(&application, &Application::gameRewardStatusFetched, &window, &MainWindow::gameRewardStatusFetched);
    QObject::connect(&application, &Application::goodiesDetected, &window, &MainWindow::goodiesDetected);
    QObject::connect(&application, &Application::openStoreFinished, &window, &MainWindow::openStoreFinished);
    QObject::connect(&application, &Application::lastPlayedEditionsChanged, &window,
                     &MainWindow::lastPlayedEditionsChanged);
    QObject::connect(&application, &Application::modsEnabledChanged, &window, &MainWindow::modsEnabledChanged);
    QObject::connect(&application, &Application::modsDeployStarted, &window, &MainWindow::modsDeployStarted);
    QObject::connect(&application, &Application::modsDeployProgress, &window, &MainWindow::modsDeployProgress);
    QObject::connect(&application, &Application::modsDeploySucceeded, &window, &MainWindow::modsDeploySucceeded);
    QObject::connect(&application, &Application::modsDeployFailed, &window, &MainWindow::modsDeployFailed);
}

void connectWindowToApplication(MainWindow& window, Application& application)
{
    QObject::connect(&window, &MainWindow::signInWithAuthorizationCodeRequested, &application,
                     &Application::onSignInWithAuthorizationCode);
    QObject::connect(&window, &MainWindow::launchInitialGame, &application, &Application::onLaunchInitialGame);
    QObject::connect(&window, &MainWindow::signOutRequested, &application, &Application::onSignOutRequested);
    QObject::connect(&window, &MainWindow::frontendMetricsDataReceived, &application,
                     &Application::onFrontendMetricsDataReceived);
    QObject::connect(&window, &MainWindow::languageChangeRequested, &application,
                     &Application::onLanguageChangeRequested);
    QObject::connect(&window, &MainWindow::launchNonInitialGame, &application, &Application::launchNonInitialGame);
    QObject::connect(&window, &MainWindow::openGoodiesDirectoryRequested, &application,
                     &Application::openGoodiesDirectoryRequested);
    QObject::connect(&window, &MainWindow::openStoreRequested, &application, &Application::onOpenStoreRequested);
    QObject::connect(&window, &MainWindow::frontEndLoadSucceeded, &application, &Application::onFrontEndLoadSucceeded);
    QObject::connect(&window, &MainWindow::frontEndLoadFailed, &application, &Application::onFrontEndLoadFailed);
    QObject::connect(&window, &MainWindow::modsDeployAbortRequested, &application,
                     &Application::onModsDeployAbortRequested);
    QObject::connect(&window, &MainWindow::modsEnabledChangeRequested, &application,
                     &Application::onModsEnabledChangeRequested);
    QObject::connect(&window, &MainWindow::openModsErrorLog, &application, &Application::onOpenModsErrorLog);
}

} // namespace

void connectApplicationAndWindow(Application& application, MainWindow& window)
{
    connectApplicationToWindow(application, window);
    connectWindowToApplication(window, application);
}

} // namespace orv::launcher
