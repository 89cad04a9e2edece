#pragma once
// The page's view of the launcher as a whole: its client id, language, version and mode, and the
// page's set-up, load, language and quit signals.
// It lives on the main thread, as every context does (launcher/frontend/FrontendContext.h).

#include "foundation/windows/Language.h"
#include "foundation/Optional.h"
#include "launcher/frontend/FrontendContext.h"
#include "launcher/frontend/FrontendMetaTypes.h"

#include <QString>

#include <chrono>

class QTimer;

namespace orv::launcher_frontend {

class ApplicationContext : public frontend_contexts::FrontendContext {
    Q_OBJECT
    Q_PROPERTY(QString clientId READ clientId CONSTANT)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(bool isInModsMode READ isInModsMode CONSTANT)

public:
    /// A page can change the language a thousand times a second: a run of changes is logged in one
    /// line once no change has come for this long (and at the latest when the context goes).
    static constexpr std::chrono::milliseconds languageSettleTime{500};

    ApplicationContext(bool isInModsMode, holvex::fundamentals::language::QuvLanguage language, QObject* parent);
    ~ApplicationContext() override;

    /// For tests.
    void setLanguageSettleTime(std::chrono::milliseconds time);

    frontend_contexts::ContextRegistration registration() override;

    /// The launcher's OAuth client id (a build setting).
    QString clientId() const;
    /// The standard code of the launcher's language.
    QString language() const;
    QString version() const;
    bool isInModsMode() const;

signals:
    void quitApplicationRequested();
    void frontendLoadSignaled();
    void setUpFinished();
    void languageChangeRequested(holvex::fundamentals::language::QuvLanguage newValue);
    void languageChanged(QString newValue);

public slots:
    /// The initialisation method: the page calls it once the channel is ready.
    void finalizeSetup();
    void frontendLoadFinished();
    /// Takes any standard or legacy code in any letter case; an unknown code is logged and ignored.
    /// Every change is emitted at once; its log line waits until the changes settle.
    void setLanguage(QString newValue);
    void quit();

private:
    /// Logs the run of changes since the last line, unless it came back where it started.
    void logLanguageChange();

    bool isInModsMode_;
    holvex::fundamentals::language::QuvLanguage language_;
    // The language before the first change that no line has named yet.
    holvex::fundamentals::Optional<holvex::fundamentals::language::QuvLanguage> unloggedFrom_;
    QTimer* languageSettle_;
};

} // namespace orv::launcher_frontend
