#pragma once
// Helpers of the context tests: the eleven contexts under one owner as the main window makes
// them, an in-process web channel transport that plays the page, and a recorder of signal order.

#include "foundation/windows/Language.h"
#include "launcher/frontend/ApplicationContext.h"
#include "launcher/frontend/ApplicationWindowContext.h"
#include "launcher/frontend/AuthenticationContext.h"
#include "launcher/frontend/ConfigurationContext.h"
#include "launcher/frontend/FrontendMetaTypes.h"
#include "launcher/frontend/GameContext.h"
#include "launcher/frontend/GamepadContext.h"
#include "launcher/frontend/RelayContexts.h"
#include "launcher/frontend/SystemContext.h"
#include "launcher/frontend/UserContext.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QWebChannel>
#include <QWebChannelAbstractTransport>

#include <memory>
#include <string>
#include <vector>

namespace context_test {

/// The initial game of most tests: "nexvalePrime" on Steam, version "1.4.2", a save with a male
/// body, and two editions given out of order.
orv::launcher_frontend::InitialGameValues defaultGameValues();

/// The eleven contexts with one owner, created in the main window's order.
struct Contexts {
    explicit Contexts(orv::launcher_frontend::InitialGameValues game = defaultGameValues(),
                      holvex::fundamentals::Optional<std::string> country = std::string("POL"));

    std::unique_ptr<QObject> owner;
    orv::launcher_frontend::ApplicationContext* application;
    orv::launcher_frontend::ApplicationWindowContext* applicationWindow;
    orv::launcher_frontend::AuthenticationContext* authentication;
    orv::launcher_frontend::LogContext* log;
    orv::launcher_frontend::MetricsContext* metrics;
    orv::launcher_frontend::UserContext* user;
    orv::launcher_frontend::GameContext* game;
    orv::launcher_frontend::SystemContext* system;
    orv::launcher_frontend::GamepadContext* gamepad;
    orv::launcher_frontend::ConfigurationContext* configuration;
    orv::launcher_frontend::StoreContext* store;
};

/// The page's end of the channel: keeps what the launcher sends, and sends the page's messages.
class PageTransport : public QWebChannelAbstractTransport {
    Q_OBJECT

public:
    void sendMessage(const QJsonObject& message) override { sent.push_back(message); }

    /// Hands a message to the channel, which handles it before returning.
    void deliver(const QJsonObject& message) { emit messageReceived(message, this); }

    std::vector<QJsonObject> sent;
};

/// A channel with every context registered under its channel name, connected to a page transport
/// that has already asked for the init message.
struct PageChannel {
    explicit PageChannel(Contexts& contexts);

    /// The init message's description of one published object.
    QJsonObject object(const QString& name) const;
    /// The value of a property as the init message gives it.
    QJsonValue property(const QString& objectName, const QString& propertyName) const;
    /// Calls a slot the way the page's script does, by its method index.
    void invoke(const QString& objectName, const QString& method, const QJsonArray& arguments);
    /// Writes a property the way the page's script does, by its property index.
    void write(const QString& objectName, const QString& propertyName, const QJsonValue& value);

    QWebChannel channel;
    PageTransport transport;
    QJsonObject initData;
    int nextId = 1;
};

} // namespace context_test

#include <QJsonDocument>

#include <ostream>

// Readable values in failure messages.
inline void PrintTo(const QJsonValue& value, std::ostream* out)
{
    *out << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}
inline void PrintTo(const QVariant& value, std::ostream* out)
{
    *out << QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact).toStdString();
}
