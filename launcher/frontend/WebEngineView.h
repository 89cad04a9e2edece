#pragma once
// The embedded Chromium view that fills the launcher's main window. It prepares the web engine's
// default profile, shows no context menu, swallows Ctrl+wheel so the page never zooms by hand, and
// reports the page's mouse input to the window dragger without consuming it.
// Includes Qt WebEngine: include it only where the view is used.

#include <QByteArray>
#include <QWebEngineView>

#include <string>

class QMouseEvent;
class QWebEngineUrlRequestInterceptor;

namespace orv::launcher_ui::internals {

class WebEnginePage;

/// The engine's switches (as QTWEBENGINE_CHROMIUM_FLAGS holds them) with shared workers switched
/// off and every site in a renderer process of its own; the first view starts the engine with
/// these. A shared worker that a local page starts reads local files by a way of the engine's own
/// that no request interceptor sees, and no page of the launcher needs one. Without a process per
/// site, a frame of a remote page runs on the frontend's own renderer thread, where a script that
/// loops or floods the engine holds the frontend up for as long as it likes.
QByteArray launcherEngineFlags(const QByteArray& flags);

class WebEngineView : public QWebEngineView {
    Q_OBJECT

public:
    /// Starts the web engine with the launcher's switches when it has not started yet, sets up the
    /// default profile (the page's file guard, which hands what it lets pass on to
    /// the interceptor, the user agent, cache and persistent storage below storagePath) and
    /// installs the view as an event filter on the application.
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
    WebEnginePage* page_;
};

} // namespace orv::launcher_ui::internals
