#pragma once
// Opens the merchandise store signed in: exchanges the user's refresh token for a one-time
// authorization code in the background, then opens the store's address with that code in the system
// browser and reports whether this worked.

#include "foundation/AbortSignal.h"
#include "foundation/OperationExecutor.h"
#include "launcher/app/window/QtUrlHandler.h"
#include "online/HttpMessage.h"

#include <QObject>

#include <memory>
#include <string>

namespace holvex::http {
class HttpClientManager;
}

namespace holvex::launcher_application {

class GearStoreHandler : public QObject {
    Q_OBJECT

public:
    /// The manager must outlive the handler.
    explicit GearStoreHandler(http::HttpClientManager* httpClientManager, QObject* parent = nullptr);
    /// Waits for a running code request (after aborting it when the executor was shut down).
    ~GearStoreHandler() override;

    /// Fetches a code with the refresh token and opens the store. Exactly one openFinished follows,
    /// from the thread that pumps the executor, unless the executor drops the operation because it
    /// is shutting down.
    void open(const std::string& refreshToken);

    /// The owner pumps it from its periodic tick and shuts it down before quitting.
    scheduling::OperationExecutor& executor() noexcept { return executor_; }

signals:
    void openFinished(bool wasSuccessful);

private:
    /// Runs on the executor's thread.
    std::string fetchAuthorisationCode(const std::string& refreshToken, const fundamentals::AbortSignal& abortSignal);
    /// Runs on the pumping thread.
    void openStoreUrl(const std::string& code);

    http::HttpClientManager* httpClientManager_;
    scheduling::OperationExecutor executor_;
    std::unique_ptr<QtUrlHandler> urlHandler_;
};

/// The request that exchanges the refresh token for a store authorization code.
http::HttpRequest createGearStoreCodeRequest(const std::string& refreshToken);

/// The store's address for an authorization code, with the campaign parameters.
std::string gearStoreUrl(const std::string& code);

} // namespace holvex::launcher_application
