/*
 * Gives the launcher's page its client ID, language, version and mods mode, and passes the page's
 * requests on as signals for others to act on. A language change takes effect at once, but its log
 * line waits for a timer that every further change restarts. When the timer fires, or the context
 * is destroyed, a single line covers the whole run of changes from the first language to the last.
 */
#include "launcher/frontend/ApplicationContext.h"

#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "diagnostics/BuildInformation.h"
#include "online/OAuthCredentials.h"

#include <QTimer>

namespace orv::launcher_frontend {

namespace language = holvex::fundamentals::language;
namespace logging = holvex::logging;

ApplicationContext::ApplicationContext(bool isInModsMode, language::QuvLanguage language, QObject* parent)
    : FrontendContext(parent), isInModsMode_(isInModsMode), language_(language), languageSettle_(new QTimer(this))
{
    languageSettle_->setSingleShot(true);
    languageSettle_->setInterval(languageSettleTime);
    // Not a slot: the page sees every slot of a context.
    connect(languageSettle_, &QTimer::timeout, this, [this] { logLanguageChange(); });
}

ApplicationContext::~ApplicationContext()
{
    // Writes a change still waiting for the timer. The timer is a child object and is deleted only
    // later, by the QObject destructor.
    logLanguageChange();
}

void ApplicationContext::setLanguageSettleTime(std::chrono::milliseconds time)
{
    languageSettle_->setInterval(time);
}

frontend_contexts::ContextRegistration ApplicationContext::registration()
{
    // The slot is named by text, which the compiler does not check, so renaming finalizeSetup()
    // means changing it here too.
    return {QStringLiteral("application"), this, QStringLiteral("finalizeSetup")};
}

QString ApplicationContext::clientId() const
{
    const std::string_view id = holvex::http::apiClientCredentials().clientId;
    // A string_view need not end in a null character, so the length is passed along.
    return QString::fromUtf8(id.data(), static_cast<int>(id.size()));
}

QString ApplicationContext::language() const
{
    return QString::fromStdString(language::toCode(language_));
}

QString ApplicationContext::version() const
{
    return QString::fromStdString(logging::buildVersionText());
}

bool ApplicationContext::isInModsMode() const
{
    return isInModsMode_;
}

void ApplicationContext::finalizeSetup()
{
    emit setUpFinished();
}

void ApplicationContext::frontendLoadFinished()
{
    emit frontendLoadSignaled();
}

void ApplicationContext::setLanguage(QString newValue)
{
    try {
        const language::QuvLanguage found = language::fromCode(newValue.toStdString());
        if (found == language_) {
            logging::logDebug("Frontend requested to change the language to '{}' but it's already selected.",
                              language::toCode(found));
            return;
        }
        // Each line costs the main thread about a millisecond.
        if (!unloggedFrom_.hasValue()) {
            unloggedFrom_ = language_;
        }
        languageSettle_->start();
        // Set before the signals, so that a slot calling language() already gets the new value.
        language_ = found;
        emit languageChanged(newValue);
        emit languageChangeRequested(found);
    } catch (const language::UnknownLanguageError& error) {
        // The error quotes the page's text.
        logging::logError("Failed to set language by frontend: {}",
                          logging::outsideText(holvex::error_handling::messageOf(error)));
    }
}

void ApplicationContext::logLanguageChange()
{
    languageSettle_->stop();
    if (!unloggedFrom_.hasValue()) {
        return;
    }
    const language::QuvLanguage from = *unloggedFrom_;
    unloggedFrom_.reset();
    // A run that ends where it began, such as English, German, English, logs nothing.
    if (from != language_) {
        logging::logInformation("Changing language from '{}' to '{}'.", language::toCode(from),
                                language::toCode(language_));
    }
}

void ApplicationContext::quit()
{
    emit quitApplicationRequested();
}

} // namespace orv::launcher_frontend
