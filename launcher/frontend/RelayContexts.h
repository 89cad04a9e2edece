#pragma once
// Three small relays for the page: writing into the launcher's log, handing usage events to the
// launcher metrics, and asking for the merchandise store to be opened in the system browser.
// They live on the main thread, as every context does (launcher/frontend/FrontendContext.h).

#include "launcher/frontend/FrontendContext.h"

#include <QString>
#include <QVariant>

namespace orv::launcher_frontend {

/// Each slot writes one "[JS] " line at the level of its name (information for info).
class LogContext : public frontend_contexts::FrontendContext {
    Q_OBJECT

public:
    explicit LogContext(QObject* parent);

    frontend_contexts::ContextRegistration registration() override;

public slots:
    void trace(QString message);
    void debug(QString message);
    void info(QString message);
    void notice(QString message);
    void warning(QString message);
    void error(QString message);
    void critical(QString message);
    void fatal(QString message);
};

/// Passes the page's events on unchanged.
class MetricsContext : public frontend_contexts::FrontendContext {
    Q_OBJECT

public:
    explicit MetricsContext(QObject* parent);

    frontend_contexts::ContextRegistration registration() override;

signals:
    void frontendMetricsDataReceived(QString type, QString date, QVariant data);

public slots:
    void send(QString type, QString date, QVariant data);
};

class StoreContext : public frontend_contexts::FrontendContext {
    Q_OBJECT

public:
    explicit StoreContext(QObject* parent);

    frontend_contexts::ContextRegistration registration() override;

signals:
    void openStoreRequested();
    void openStoreFinished(bool wasSuccessful);

public slots:
    void openStore();
    void onOpenStoreFinished(bool wasSuccessful);
};

} // namespace orv::launcher_frontend
