/*
 * Turns the web engine's asynchronous work into plain blocking calls for tests: waitUntil keeps
 * the event loop turning, and evaluate waits on it for a script's answer. ProgramFolder writes
 * pages to a temporary directory and hands them out as file URLs. Two recorders collect addresses,
 * one through the process-wide QDesktopServices handlers, the other from the engine's requests.
 */
#include "testing/browser/BrowserTestSupport.h"

#include "testing/FileContents.h"
#include "testing/Polling.h"

#include <QDir>
#include <QTest>
#include <QWebEnginePage>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace browser_test {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    // The wait between checks runs Qt events for 5 ms; without it the page's callbacks would not
    // arrive on this thread.
    return testing_support::pollUntil(condition, [] { QTest::qWait(5); }, timeout);
}

QVariant evaluate(QWebEnginePage& page, const QString& script)
{
    // The callback may come after a time-out, so what it writes outlives this call.
    struct Answer {
        bool done = false;
        QVariant value;
    };
    auto answer = std::make_shared<Answer>();
    page.runJavaScript(script, [answer](const QVariant& value) {
        answer->value = value;
        answer->done = true;
    });
    waitUntil([&answer] { return answer->done; });
    return answer->value;
}

std::string frontendFile(const std::string& name)
{
    const std::filesystem::path file = std::filesystem::path(ORV_TEST_FRONTEND_PAGE_DIR) / name;
    if (!std::filesystem::is_regular_file(file)) {
        throw std::runtime_error("missing test frontend file " + name);
    }
    return testing_support::readFile(file);
}

ProgramFolder::ProgramFolder()
{
    std::filesystem::create_directories(folder_.file("gui"));
    testing_support::writeFile(folder_.file("gui/index.html"), frontendFile("index.html"));
}

QUrl ProgramFolder::frontendPage(const QString& query) const
{
    QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder_.file("gui/index.html")));
    // Setting an empty, non-null query would leave a lone '?' at the end of the address.
    if (!query.isEmpty()) {
        url.setQuery(query);
    }
    return url;
}

QUrl ProgramFolder::addFrontendFile(const std::string& name, const std::string& content) const
{
    testing_support::writeFile(folder_.file("gui/" + name), content);
    return QUrl::fromLocalFile(QString::fromStdString(folder_.file("gui/" + name)));
}

QString ProgramFolder::storagePath() const
{
    return QDir::cleanPath(QString::fromStdString(folder_.path()) + QDir::separator()
                           + QStringLiteral("web-engine-storage"));
}

namespace {

const char* const recordedSchemes[] = {"https", "http", "mailto", "file", "data", "ms-msdt", "smb"};

} // namespace

UrlRecorder::UrlRecorder()
{
    for (const char* scheme : recordedSchemes) {
        // The slot is found by this name at run time, so renaming open breaks recording without a
        // compile error. A handler already set for the scheme is replaced.
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
}

UrlRecorder::~UrlRecorder()
{
    for (const char* scheme : recordedSchemes) {
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
}

void RecordingInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // The request is only noted: info is neither blocked nor redirected, so loading goes on.
    requests_.push_back(info.requestUrl());
}

std::vector<QUrl> RecordingInterceptor::requests() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock, so the caller can walk the list while new requests arrive.
    return requests_;
}

} // namespace browser_test
