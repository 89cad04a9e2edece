#pragma once
// The pages of the launcher's view. The frontend stays inside its window: links the user clicks
// and windows the page opens go to the system browser (http and https only, windows at a limited
// rate), a main-frame navigation away from the frontend and the sign-in pages is refused (and
// opened there when the user clicked a link), frames show only web pages, the frontend's own
// files and what pages make themselves, and no address of another kind reaches another program.
// Includes Qt WebEngine: include it only where the pages are used.

#include "launcher/frontend/FrontendOrigins.h"
#include "launcher/frontend/RateLimit.h"

#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>

#include <chrono>
#include <mutex>

class QTimer;

namespace orv::launcher_ui::internals {

/// Hands the address to the system browser when it is an http or https address; logs and drops
/// any other. The browser's answer is ignored.
void openExternally(const QUrl& url);

/// Keeps reads of local files inside the frontend folder: a file address anywhere else (a settings
/// file, the registry's hive, a link in the folder that leads out of it) is blocked and logged. It
/// belongs on the profile, where it sees every request of every page, window and worker.
class LocalFileGuard : public QWebEngineUrlRequestInterceptor {
public:
    /// The requests it lets pass go on to `next`, when there is one.
    LocalFileGuard(QWebEngineUrlRequestInterceptor* next, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), next_(next)
    {
    }

    void setFrontendOrigins(const FrontendOrigins& origins);
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    QWebEngineUrlRequestInterceptor* next_;
    // The engine may ask from another thread.
    std::mutex mutex_;
    FrontendOrigins origins_{QUrl(), {}};
};

class WebEnginePage : public QWebEnginePage {
    Q_OBJECT

public:
    /// How many windows a page may open within windowOpenSpan.
    static constexpr std::size_t windowOpenLimit = 5;
    static constexpr std::chrono::milliseconds windowOpenSpan{10000};
    /// How long a window's throw-away page waits for the address it is to open.
    static constexpr std::chrono::milliseconds throwAwayPageLifetime{10000};
    /// A run of refused addresses of kinds the window does not open is one burst, logged once,
    /// until this long passes without one.
    static constexpr std::chrono::milliseconds refusalQuiet{10000};
    /// While the window limit is reached, how often the page looks whether it has passed.
    static constexpr std::chrono::milliseconds windowHoldCheck{250};

    /// Until setFrontendOrigins, nothing counts as the frontend. The file guard passes the requests
    /// it lets through on to `next`; the view installs it on the profile.
    explicit WebEnginePage(QObject* parent, QWebEngineUrlRequestInterceptor* next = nullptr);

    void setFrontendOrigins(FrontendOrigins origins);
    const FrontendOrigins& frontendOrigins() const { return origins_; }
    LocalFileGuard* fileGuard() const { return fileGuard_; }

    /// For tests: the clock of the window limit and of the refusal bursts, and the throw-away
    /// pages' lifetime.
    void setClock(SteadyClock clock);
    void setThrowAwayPageLifetime(std::chrono::milliseconds lifetime) { throwAwayPageLifetime_ = lifetime; }

signals:
    // The engine announces a main-frame load before it asks whether to accept it, and ends a
    // refused one with a failed load; these tell the two apart.
    /// A main-frame navigation that goes ahead in the view.
    void mainFrameNavigationAccepted(QUrl url);
    /// A main-frame navigation that the page refused: the view stays on what it shows.
    void mainFrameNavigationRefused(QUrl url);

protected:
    QWebEnginePage* createWindow(WebWindowType type) override;
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

private:
    /// Scripts open no windows until the limit lets one through again.
    void holdScriptWindows();
    void checkScriptWindowHold();

    FrontendOrigins origins_;
    LocalFileGuard* fileGuard_;
    QTimer* scriptWindowHold_;
    RateLimit windowOpens_;
    RefusalBursts windowRefusals_;
    RefusalBursts schemeRefusals_;
    std::chrono::milliseconds throwAwayPageLifetime_ = throwAwayPageLifetime;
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
