#pragma once
// What the page knows about the machine: the operating system, the graphics drivers, the online
// state, the user's country and its store region.
// It lives on the main thread, as every context does (launcher/frontend/FrontendContext.h).

#include "foundation/Optional.h"
#include "launcher/frontend/FrontendContext.h"
#include "launcher/frontend/FrontendMetaTypes.h"
#include "launcher/games/GameIdentifiers.h"

#include <QString>
#include <QVariant>

#include <string>

namespace orv::launcher_frontend {

/// "Unknown", "Offline" or "Online"; another value throws std::logic_error.
QString toString(environment::OnlineStatus status);

/// The store region of an ISO 3166 three-letter country code ("EU", "NA", "PL", "UK"); empty for a
/// code outside the table. Case-sensitive.
holvex::fundamentals::Optional<QString> storeRegionOf(const std::string& country);

class SystemContext : public frontend_contexts::FrontendContext {
    Q_OBJECT
    Q_PROPERTY(QString os READ os CONSTANT)
    Q_PROPERTY(QString osVersion READ osVersion CONSTANT)
    Q_PROPERTY(QVariant nvidiaDriverVersion READ nvidiaDriverVersion CONSTANT)
    Q_PROPERTY(QVariant amdDriverVersion READ amdDriverVersion CONSTANT)
    Q_PROPERTY(QString onlineState READ onlineState NOTIFY onlineStateChanged)
    Q_PROPERTY(QVariant country READ country CONSTANT)
    Q_PROPERTY(QVariant storeRegion READ storeRegion CONSTANT)

public:
    /// `country` is the user's three-letter country code as the system reports it, or empty.
    SystemContext(holvex::fundamentals::Optional<std::string> country, QObject* parent);

    frontend_contexts::ContextRegistration registration() override;

    /// Always "windows": the page relies on it.
    QString os() const;
    /// The detected operating system's short name ("win10").
    QString osVersion() const;
    /// The driver version with its four parts, or null when none was found.
    QVariant nvidiaDriverVersion() const;
    QVariant amdDriverVersion() const;
    QString onlineState() const;
    QVariant country() const;
    /// Null without a country or for a country outside the store-region table (logged).
    QVariant storeRegion() const;

signals:
    void onlineStateChanged(QString isOnLine);

public slots:
    /// Stores the state and emits on every call, also when it did not change.
    void setOnlineState(orv::environment::OnlineStatus onlineState);

private:
    environment::OnlineStatus onlineState_ = environment::OnlineStatus::Unknown;
    holvex::fundamentals::Optional<std::string> country_;
};

} // namespace orv::launcher_frontend
