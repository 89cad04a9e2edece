#pragma once
// The request interceptor of the launcher's web view. It sees every request of the page and lets
// each pass unchanged: the place where requests would be inspected, kept so the profile always has
// one.

#include <QWebEngineUrlRequestInterceptor>

namespace orv::launcher_application {

class RequestInterceptor : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT

public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    /// Runs on the engine's IO thread; changes nothing.
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

} // namespace orv::launcher_application
