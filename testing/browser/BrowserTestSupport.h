#pragma once
// What the browser-window tests share: the test frontend installed as a program's gui/index.html,
// waiting on the real engine with a generous time-out, scripts run in the page, a URL handler in
// place of the system browser and an interceptor that records the engine's requests.

#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"

#include <QDesktopServices>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWebEngineUrlRequestInterceptor>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class QWebEnginePage;

namespace browser_test {

/// A page load on a busy machine can take seconds; nothing waits this long when things work.
inline constexpr std::chrono::milliseconds pageTimeout{30000};

/// Runs the event loop until the condition holds; false when the time-out passed first.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = pageTimeout);

/// The value of a script run in the page's main world; an invalid QVariant after the time-out.
QVariant evaluate(QWebEnginePage& page, const QString& script);

/// The content of a file of the test frontend (testing/frontend-page).
std::string frontendFile(const std::string& name);

/// A program folder holding the test frontend as gui/index.html, and the folder the web engine
/// keeps its storage in.
class ProgramFolder {
public:
    ProgramFolder();

    /// file:///<folder>/gui/index.html, with the query when one is given.
    QUrl frontendPage(const QString& query = {}) const;
    /// A file under gui/ with the given content; its file URL.
    QUrl addFrontendFile(const std::string& name, const std::string& content) const;
    QString storagePath() const;
    const std::string& path() const { return folder_.path(); }

private:
    testing_support::TemporaryDirectory folder_;
};

/// Stands in for the system browser and mail program: QDesktopServices hands it every http, https
/// and mailto address (and, to show that nothing else arrives, file, data, ms-msdt and smb
/// addresses) while it lives.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    UrlRecorder();
    ~UrlRecorder() override;

    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls.append(url); }
};

/// Records the address of every request of the web engine.
class RecordingInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
    std::vector<QUrl> requests() const;

private:
    mutable std::mutex mutex_;
    std::vector<QUrl> requests_;
};

} // namespace browser_test
