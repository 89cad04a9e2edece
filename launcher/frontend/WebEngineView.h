#pragma once
// The embedded Chromium view that fills the launcher's main window. It prepares the web engine's
// default profile, shows no context menu, swallows Ctrl+wheel so the page never zooms by hand, and
// reports the page's mouse input to the window dragger without consuming it.
// Includes Qt WebEngine: include it only where the view is used.

#include <QWebEngineView>

#include <string>

class QMouseEvent;
class QWebEngineUrlRequestInterceptor;

namespace orv::launcher_ui::internals {

class WebEnginePage;

class WebEngineView : public QWebEngineView {
    Q_OBJECT

public:
    /// Sets up the default profile (interceptor, user agent, cache and persistent storage below
    /// storagePath) and installs the view as an event filter on the application.
    WebEngineView(QWebEngineUrlRequestInterceptor* interceptor, const std::string& userAgent,
                  const QString& storagePath, QWidget* parent);

    WebEnginePage* webEnginePage() const { return page_; }

signals:
    // The event is valid only during the emission.
    void mousePress(QMouseEvent* event);
    void mouseRelease(QMouseEvent* event);
    void mouseMove(QMouseEvent* event);

public:
    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    // Only emit the matching signal: the page gets the event through its own widget.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QWebEngineUrlRequestInterceptor* interceptor_;
    WebEnginePage* page_;
};

} // namespace orv::launcher_ui::internals
