#include "online/SslManager.h"

#include "foundation/files/FileOperations.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "connection/TlsClientContext.h"

#include <Poco/Exception.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>

#include <fmt/format.h>

#include <mutex>

namespace holvex::http {

namespace {

std::mutex& managerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Guarded by managerMutex().
std::uint32_t liveManagers = 0;
Poco::Net::Context::Ptr liveContext;

Poco::Net::Context::Ptr contextFromTrustStore(const std::string& caFile)
{
    if (!file_system::fileExists(caFile)) {
        logging::logFatal("Certificate file not found at '{}'.", caFile);
        throw error_handling::NonRecoverableErrorNotification(
            "Certificate file not found. This is an essential component. Please reinstall the application.");
    }
    // A further manager only counts, and every session takes the live set-up's context: a context of
    // its own would be built (the whole trust store parsed) only to be dropped.
    {
        std::lock_guard<std::mutex> lock(managerMutex());
        if (!liveContext.isNull()) {
            return liveContext;
        }
    }
    try {
        return createClientContext(caFile);
    } catch (const Poco::Exception& exception) {
        throw error_handling::TracedError(exception, "Failed creating network context.");
    }
}

void takeReference(const Poco::Net::Context::Ptr& context, const std::string& name)
{
    if (context.isNull()) {
        throw Poco::NullPointerException("No TLS context was given.");
    }
    std::lock_guard<std::mutex> lock(managerMutex());
    if (liveManagers == 0) {
        logging::logDebug("Initializing SSL Manager with certificate verification mode: {}",
                          static_cast<int>(context->verificationMode()));
        // The handler registers for the server side's errors; a client-side error that no handler
        // accepts is never ignored, so every invalid server certificate is refused.
        Poco::Net::SSLManager::InvalidCertificateHandlerPtr handler = new Poco::Net::RejectCertificateHandler(true);
        try {
            Poco::Net::SSLManager::instance().initializeClient(nullptr, handler, context);
        } catch (...) {
            // Nothing half set up stays behind; no other manager is alive to lose it.
            Poco::Net::SSLManager::instance().shutdown();
            throw;
        }
        liveContext = context;
        logging::logInformation("The '{}' SSL manager is initialized.", name);
    }
    ++liveManagers;
    logging::logDebug("The '{}' SSL manager instance is created, reference count increased to {}", name, liveManagers);
}

void releaseReference()
{
    std::lock_guard<std::mutex> lock(managerMutex());
    if (liveManagers < 2) {
        logging::logInformation("Shutting down SSL manager.");
        Poco::Net::SSLManager::instance().shutdown();
        liveManagers = 0;
        liveContext.reset();
        return;
    }
    --liveManagers;
    logging::logDebug("SslManager reference count decreased to {}", liveManagers);
}

/// The reference of a new manager, released when the returned action runs. A failure takes no
/// reference, and the action is disarmed, so it releases none either.
fundamentals::ScopedAction acquireReference(const Poco::Net::Context::Ptr& context, const std::string& name)
{
    fundamentals::ScopedAction finished(name + " SSL manager finished", &releaseReference);
    try {
        takeReference(context, name);
    } catch (const Poco::Exception& exception) {
        finished.disarm();
        throw error_handling::TracedError(exception, fmt::format("Failed initializing the '{}' SSL Manager.", name));
    } catch (...) {
        finished.disarm();
        throw;
    }
    return finished;
}

} // namespace

SslManager::SslManager(const std::string& caFile, const std::string& name)
    : SslManager(contextFromTrustStore(caFile), name)
{
}

SslManager::SslManager(Poco::Net::Context::Ptr context, const std::string& name)
    : finished_(acquireReference(context, name))
{
}

std::uint32_t SslManager::referenceCount()
{
    std::lock_guard<std::mutex> lock(managerMutex());
    return liveManagers;
}

Poco::Net::Context::Ptr SslManager::clientContext()
{
    std::lock_guard<std::mutex> lock(managerMutex());
    return liveContext;
}

} // namespace holvex::http
