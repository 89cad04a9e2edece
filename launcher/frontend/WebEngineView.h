#pragma once
// The embedded Chromium view that fills the launcher's main window. It prepares the web engine's
// default profile, shows no context menu, swallows Ctrl+wheel so the page never zooms by hand, and
// reports the page's mouse input to the window dragger without consuming it.
// Includes Qt WebEngine: include it only where the view is used.

#include <QByteArray>
#include <QList>
#include <QUrl>
#include <QWebEngineView>

#include <string>

class QMouseEvent;
class QWebEngineUrlRequestInterceptor;

namespace orv::launcher_ui::internals {

class WebEnginePage;

/// The engine's switches (as QTWEBENGINE_CHROMIUM_FLAGS holds them) with shared workers switched
/// off and the given origins isolated; the first view starts the engine with these.
/// - A shared worker that a local page starts reads local files by a way of the engine's own that
///   no request interceptor sees, and no page of the launcher needs one.
/// - The engine runs a frame in its parent's renderer process unless the frame's origin (or its
///   parent's) is isolated. An isolated origin gets renderers of its own, and every other web page
///   that an isolated page holds shares one more, so the frontend's renderer thread is no remote
///   script's (the view's request guard keeps other origins out of the frontend's frames) and the
///   count of renderers stays bounded.
/// - A process per site (a switch of the engine's) is taken out: every site of every frame would
///   get a renderer of its own, without bound, each a load on the main thread, which is the
///   engine's too. The engine's limit on renderers would not hold then, and below what the
///   isolated origins need it would put other pages in the frontend's renderer.
QByteArray launcherEngineFlags(const QByteArray& flags, const QList<QUrl>& isolatedOrigins);

class WebEngineView : public QWebEngineView {
    Q_OBJECT

public:
    /// Starts the web engine with the launcher's switches when it has not started yet (the maker's
    /// origins isolated), sets up the default profile (the page's request guard, which knows those
    /// origins and hands what it lets pass on to the interceptor, the user agent, cache and
    /// persistent storage below storagePath) and installs the view as an event filter on the
    /// application.
    WebEngineView(QWebEngineUrlRequestInterceptor* interceptor, const std::string& userAgent,
                  const QString& storagePath, QWidget* parent);

    WebEnginePage* webEnginePage() const { return page_; }

    /// Puts a fresh page in place of the view's page, which goes: its request guard on the profile,
    /// the view's settings, and the frontend origins, zoom and background colour of the page it
    /// replaces. The way back once the page's renderer process has ended: the engine starts a new
    /// renderer for the old page but hands the profile's scripts to none it starts in place of
    /// one that ended, while a new page gets them. The new page is connected to nothing.
    WebEnginePage* replacePage();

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
    /// Shows the page and puts its request guard on the profile.
    void usePage(WebEnginePage* page);

    QWebEngineUrlRequestInterceptor* interceptor_;
    WebEnginePage* page_;
};

} // namespace orv::launcher_ui::internals
