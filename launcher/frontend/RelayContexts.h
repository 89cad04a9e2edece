#pragma once
// Three small relays for the page: writing into the launcher's log, handing usage events to the
// launcher metrics, and asking for the merchandise store to be opened in the system browser (at a
// limited rate).
// They live on the main thread, as every context does (launcher/frontend/FrontendContext.h).

#include "launcher/frontend/FrontendContext.h"
#include "launcher/frontend/RateLimit.h"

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

/// Each opening costs a request to the token service and opens a page of the system browser, so
/// only a few go ahead in any span of time; a refused one is answered false at once.
class StoreContext : public frontend_contexts::FrontendContext {
    Q_OBJECT

public:
    /// How many openings a page may ask for within storeOpenSpan.
    static constexpr std::size_t storeOpenLimit = 3;
    static constexpr std::chrono::milliseconds storeOpenSpan{10000};

    /// The clock is for tests.
    explicit StoreContext(QObject* parent,
                          const launcher_ui::internals::SteadyClock& clock = launcher_ui::internals::steadyClock());

    frontend_contexts::ContextRegistration registration() override;

signals:
    void openStoreRequested();
    void openStoreFinished(bool wasSuccessful);

public slots:
    void openStore();
    void onOpenStoreFinished(bool wasSuccessful);

private:
    launcher_ui::internals::OpenBudget opens_;
};

} // namespace orv::launcher_frontend
