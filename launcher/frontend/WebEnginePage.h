#pragma once
// The pages of the launcher's view. The frontend stays inside its window: links the user clicks
// and windows the page opens go to the system browser (http and https only, windows at a limited
// rate), a main-frame navigation away from the frontend and the sign-in pages is refused (and
// opened there when the user clicked a link), and frames show only web pages, the frontend's own
// files and what pages make themselves.
// Includes Qt WebEngine: include it only where the pages are used.

#include "launcher/frontend/FrontendOrigins.h"

#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

namespace orv::launcher_ui::internals {

/// Hands the address to the system browser when it is an http or https address; logs and drops
/// any other. The browser's answer is ignored.
void openExternally(const QUrl& url);

/// At most `limit` windows in any span of time; the clock is injected for tests.
class WindowOpenLimit {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    WindowOpenLimit(std::size_t limit, std::chrono::milliseconds span, Clock clock);

    /// Whether one more window may open now; an allowed one counts.
    bool allow();

private:
    std::size_t limit_;
    std::chrono::milliseconds span_;
    Clock clock_;
    std::deque<std::chrono::steady_clock::time_point> opened_;
};

/// Keeps the page's reads of local files inside the frontend folder: a file address anywhere else
/// (a settings file, the registry's hive) is blocked and logged, whatever frame or script asks.
class LocalFileGuard : public QWebEngineUrlRequestInterceptor {
public:
    explicit LocalFileGuard(QObject* parent) : QWebEngineUrlRequestInterceptor(parent) {}

    void setFrontendOrigins(const FrontendOrigins& origins);
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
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

    /// Until setFrontendOrigins, nothing counts as the frontend.
    explicit WebEnginePage(QObject* parent);

    void setFrontendOrigins(FrontendOrigins origins);
    const FrontendOrigins& frontendOrigins() const { return origins_; }

    /// For tests: the clock of the window limit and the throw-away pages' lifetime.
    void setWindowOpenClock(WindowOpenLimit::Clock clock);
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
    FrontendOrigins origins_;
    LocalFileGuard* fileGuard_;
    WindowOpenLimit windowOpens_;
    bool windowRefusalLogged_ = false;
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
