/*
 * Passes the page's calls on to the launcher through three contexts, each registered under its own
 * name. Log calls end here as log lines, and metrics calls leave as a signal. Opening the store is
 * a round trip: openStore checks the budget and emits openStoreRequested, and the result comes
 * back through onOpenStoreFinished to the page.
 */
#include "launcher/frontend/RelayContexts.h"

#include "logging/LogTemplate.h"

namespace orv::launcher_frontend {

namespace logging = holvex::logging;

namespace {

// The page's text may hold line breaks or be huge: it is made fit for one line.
std::string pageText(const QString& message)
{
    return logging::outsideText(message.toStdString());
}

} // namespace

LogContext::LogContext(QObject* parent) : FrontendContext(parent) {}

frontend_contexts::ContextRegistration LogContext::registration()
{
    return {QStringLiteral("log"), this, {}};
}

void LogContext::trace(QString message)
{
    logging::logTrace("[JS] {}", pageText(message));
}

void LogContext::debug(QString message)
{
    logging::logDebug("[JS] {}", pageText(message));
}

void LogContext::info(QString message)
{
    logging::logInformation("[JS] {}", pageText(message));
}

void LogContext::notice(QString message)
{
    logging::logNotice("[JS] {}", pageText(message));
}

void LogContext::warning(QString message)
{
    logging::logWarning("[JS] {}", pageText(message));
}

void LogContext::error(QString message)
{
    logging::logError("[JS] {}", pageText(message));
}

void LogContext::critical(QString message)
{
    logging::logCritical("[JS] {}", pageText(message));
}

void LogContext::fatal(QString message)
{
    logging::logFatal("[JS] {}", pageText(message));
}

MetricsContext::MetricsContext(QObject* parent) : FrontendContext(parent) {}

frontend_contexts::ContextRegistration MetricsContext::registration()
{
    return {QStringLiteral("metrics"), this, {}};
}

void MetricsContext::send(QString type, QString date, QVariant data)
{
    emit frontendMetricsDataReceived(type, date, data);
}

StoreContext::StoreContext(QObject* parent, const launcher_ui::internals::SteadyClock& clock)
    : FrontendContext(parent), opens_("store pages", storeOpenLimit, storeOpenSpan, clock)
{
}

frontend_contexts::ContextRegistration StoreContext::registration()
{
    return {QStringLiteral("store"), this, {}};
}

void StoreContext::openStore()
{
    // With openings at 0, 2 and 4 seconds, a fourth at 9 seconds is refused and one at 10 seconds
    // goes ahead, as the first has then expired. The refusal is answered here because no
    // openStoreRequested goes out that could lead to a result.
    if (!opens_.allow()) {
        emit openStoreFinished(false);
        return;
    }
    logging::logTrace("Front-end requested that the store should be opened.");
    emit openStoreRequested();
}

void StoreContext::onOpenStoreFinished(bool wasSuccessful)
{
    // The placeholder has no spaces around it, so the inserted text brings them: " " gives "was
    // opened", " not " gives "was not opened".
    logging::logTrace("Notifying front-end the store was{}opened.", wasSuccessful ? " " : " not ");
    emit openStoreFinished(wasSuccessful);
}

} // namespace orv::launcher_frontend
