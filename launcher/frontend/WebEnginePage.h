#pragma once
// The pages of the launcher's view. The frontend stays inside its window: links the user clicks
// and windows the page opens go to the system browser (http and https only), and a main-frame
// navigation away from the frontend and the sign-in pages is refused and opened there instead.
// Includes Qt WebEngine: include it only where the pages are used.

#include "launcher/frontend/FrontendOrigins.h"

#include <QWebEnginePage>

namespace orv::launcher_ui::internals {

/// Hands the address to the system browser when it is an http or https address; logs and drops
/// any other. The browser's answer is ignored.
void openExternally(const QUrl& url);

class WebEnginePage : public QWebEnginePage {
    Q_OBJECT

public:
    /// Until setFrontendOrigins, nothing counts as the frontend.
    explicit WebEnginePage(QObject* parent);

    void setFrontendOrigins(FrontendOrigins origins) { origins_ = std::move(origins); }
    const FrontendOrigins& frontendOrigins() const { return origins_; }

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
};

/// The page behind a window that the frontend tried to open: hands its first navigation to the
/// system browser and deletes itself.
class ExternalPage : public QWebEnginePage {
    Q_OBJECT

public:
    explicit ExternalPage(QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
};

} // namespace orv::launcher_ui::internals
