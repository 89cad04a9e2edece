#pragma once
// The pages of the launcher's view. The frontend stays inside its window: links the user clicks
// and windows the page opens go to the system (http, https and mail addresses only, mail addresses
// with their mail fields alone, windows and links each at a limited rate of their own); the main
// frame shows the frontend, the sign-in pages and the web pages that a sign-in page leads it to by
// a redirect, a script, a form or its history (an identity provider), and refuses every other
// navigation (opened outside when the user clicked a link), and a frame of another origin does not
// move the window off the frontend; frames show only web pages, the frontend's own files and what
// pages make themselves, and the frontend's own documents frame only the web origins that the
// engine keeps in renderers apart from the frontend's; and no address of another kind reaches
// another program. The dialogs of pages' scripts (alerts, questions, prompts) come at a limited rate
// too. No page is granted a feature (location, camera, microphone, notifications, mouse lock...):
// each request is declined at once.
// Includes Qt WebEngine: include it only where the pages are used.

#include "launcher/frontend/RateLimit.h"
#include "launcher/origins/FrontendOrigins.h"

#include <QList>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>

#include <chrono>
#include <mutex>

class QTimer;

namespace orv::launcher_ui::internals {

/// Hands the address to the system when it is an http, https or mail address (a mail address
/// rebuilt as FrontendOrigins::externalAddress says); logs and drops any other. The system's answer
/// is ignored.
void openExternally(const QUrl& url);

/// Blocks, and logs, what no page may reach. It belongs on the profile, where it sees every request
/// of every page, window and worker.
/// - Reads of local files stay inside the frontend folder: a file address anywhere else (a settings
///   file, the registry's hive, a link in the folder that leads out of it) is blocked.
/// - The engine runs every web page in the frontend's renderer process unless its origin is one it
///   keeps apart (the isolated origins): a frame that a document of the frontend (or one it made,
///   with no origin of its own) asks for on any other web origin is blocked, so no remote script
///   shares the frontend's thread or memory. What a frame of another origin holds in turn is that
///   page's own and runs apart from the frontend whatever its origin.
class RequestGuard : public QWebEngineUrlRequestInterceptor {
public:
    /// The requests it lets pass go on to `next`, when there is one. Until told, nothing is a
    /// frontend file and no origin is isolated.
    RequestGuard(QWebEngineUrlRequestInterceptor* next, QObject* parent);

    void setFrontendOrigins(const FrontendOrigins& origins);
    /// The origins the engine was started to keep apart (launcherEngineFlags).
    void setIsolatedOrigins(const QList<QUrl>& origins);
    /// For tests: the clock of the refusal bursts.
    void setClock(SteadyClock clock);
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    bool mayFrame(const QWebEngineUrlRequestInfo& info) const;

    QWebEngineUrlRequestInterceptor* next_;
    // The engine may ask from another thread.
    std::mutex mutex_;
    FrontendOrigins origins_{QUrl(), {}};
    QList<QUrl> isolatedOrigins_;
    // A page can ask without end: one line a burst.
    RefusalBursts frameRefusals_;
};

/// A script for the start of every main-frame document (the web channel's bootstrap carries it).
/// When a frame sends the whole window to about:blank, the engine shows it without asking
/// acceptNavigationRequest, and the frontend's document would be gone with its state: only the
/// document that is left is asked first, whether it lets the window go. So a document of the
/// frontend (a local file) holds back every navigation of the window that its own script did not
/// start while the user's focus is in a document of another origin (a frame whose document it
/// cannot reach: where the user's click went that a frame needs to move the window), as a page
/// does that asks whether to leave; WebEnginePage answers.
QString frameNavigationGuardScript();

class WebEnginePage : public QWebEnginePage {
    Q_OBJECT

public:
    /// How many windows a page may open within windowOpenSpan.
    static constexpr std::size_t windowOpenLimit = 5;
    static constexpr std::chrono::milliseconds windowOpenSpan{10000};
    /// How many clicked links a page may hand to the system within linkOpenSpan, apart from its
    /// windows: a page that used up its windows leaves the user's links working.
    static constexpr std::size_t linkOpenLimit = 5;
    static constexpr std::chrono::milliseconds linkOpenSpan{10000};
    /// How long a window's throw-away page waits for the address it is to open.
    static constexpr std::chrono::milliseconds throwAwayPageLifetime{10000};
    /// A run of refused addresses of kinds the window does not open is one burst, logged once,
    /// until this long passes without one.
    static constexpr std::chrono::milliseconds refusalQuiet{10000};
    /// While the window limit is reached, how often the page looks whether it has passed.
    static constexpr std::chrono::milliseconds windowHoldCheck{250};
    /// How many dialogs (alerts, questions, prompts) a page's scripts may have shown within
    /// dialogSpan. Past that each is answered at once without one (an alert goes by, a question or
    /// prompt is declined): a page asking without end would hold the window in one modal dialog
    /// after another.
    static constexpr std::size_t dialogLimit = 3;
    static constexpr std::chrono::milliseconds dialogSpan{10000};

    /// Until setFrontendOrigins, nothing counts as the frontend. The request guard passes the
    /// requests it lets through on to `next`; the view installs it on the profile.
    explicit WebEnginePage(QObject* parent, QWebEngineUrlRequestInterceptor* next = nullptr);

    void setFrontendOrigins(FrontendOrigins origins);
    const FrontendOrigins& frontendOrigins() const { return origins_; }

    /// Loads the address into the main frame on the launcher's behalf: the frontend's document
    /// does not hold it back.
    void loadForTheLauncher(const QUrl& url);

    /// Whether the main frame may show the address now: the frontend and the sign-in pages always,
    /// another web page while the main frame follows a sign-in (what a sign-in page led it to).
    bool mayShow(const QUrl& url) const;
    RequestGuard* requestGuard() const { return requestGuard_; }

    /// For tests: the clock of the window limit and of the refusal bursts (the request guard's
    /// too), and the throw-away pages' lifetime.
    void setClock(SteadyClock clock);
    void setThrowAwayPageLifetime(std::chrono::milliseconds lifetime) { throwAwayPageLifetime_ = lifetime; }

signals:
    // The engine announces a main-frame load before it asks whether to accept it, and ends a
    // refused one with a failed load; these tell the two apart.
    /// A main-frame navigation that goes ahead in the view.
    void mainFrameNavigationAccepted(QUrl url);
    /// A main-frame navigation that the page refused: the view stays on what it shows.
    void mainFrameNavigationRefused(QUrl url);
    /// An address of a kind the window does not open, refused in any frame, once it is decided
    /// (logged or counted in its burst). The engine hands these over after the navigation that
    /// asked, so this is the sign that a frame's earlier addresses have all been decided.
    void addressOfOtherKindRefused(QUrl url);

protected:
    QWebEnginePage* createWindow(WebWindowType type) override;
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    /// The engine's question whether to leave a document that held a navigation back comes here
    /// too. On a document of the frontend it is answered without asking anyone (whether the guard
    /// or the frontend's own script held it): leave when the launcher loads, else stay (logged).
    /// Other questions get the engine's own dialog, within the dialog limit.
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString& message) override;
    /// The engine's own dialog, within the dialog limit.
    void javaScriptAlert(const QUrl& securityOrigin, const QString& message) override;
    bool javaScriptPrompt(const QUrl& securityOrigin, const QString& message, const QString& defaultValue,
                          QString* result) override;

private:
    /// Scripts open no windows until the limit lets one through again.
    void holdScriptWindows();
    void checkScriptWindowHold();
    /// A main-frame navigation other than a link click.
    bool acceptMainFrameNavigation(const QUrl& url);
    /// The main frame shows a document (or stays on one after a load that failed or stopped): on
    /// the frontend or a sign-in page, that page is what leads on from here.
    void onDocumentShown();

    FrontendOrigins origins_;
    RequestGuard* requestGuard_;
    QTimer* scriptWindowHold_;
    OpenBudget windowOpens_;
    OpenBudget linkOpens_;
    OpenBudget dialogs_;
    RefusalBursts schemeRefusals_;
    std::chrono::milliseconds throwAwayPageLifetime_ = throwAwayPageLifetime;
    // Whether the main frame's document is a sign-in page or a page one led it to (the last one
    // accepted: the redirects of a load are decided one after the other).
    bool followsSignIn_ = false;
    // From a load of the launcher's until the engine asks about its navigation.
    bool launcherLoads_ = false;
};

/// The page behind a window that the frontend tried to open: hands its first navigation to the
/// system browser and deletes itself, or deletes itself unused once its lifetime has passed (a
/// window opened on about:blank makes no navigation request).
class ExternalPage : public QWebEnginePage {
    Q_OBJECT

public:
    ExternalPage(std::chrono::milliseconds lifetime, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
};

} // namespace orv::launcher_ui::internals
