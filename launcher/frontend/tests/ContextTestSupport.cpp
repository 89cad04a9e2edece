// The context tests' shared contexts, channel transport and recorder (ContextTestSupport.h).

#include "launcher/frontend/tests/ContextTestSupport.h"

#include <QHash>

#include <gtest/gtest.h>

namespace context_test {

using namespace orv::launcher_frontend;

InitialGameValues defaultGameValues()
{
    orv::game_handling::GameData save;
    save.bodyGender = orv::game_handling::GameData::Gender::Male;
    return InitialGameValues{orv::environment::nexvalePrimeGameId,
                             holvex::fundamentals::SteamPlatform,
                             std::string("1.4.2"),
                             save,
                             {orv::configuration::EditionName(QStringLiteral("standard")),
                              orv::configuration::EditionName(QStringLiteral("deluxe"))}};
}

Contexts::Contexts(InitialGameValues gameValues, holvex::fundamentals::Optional<std::string> country)
    : owner(std::make_unique<QObject>())
{
    registerFrontendMetaTypes();
    qRegisterMetaType<QList<int>>("QList<int>");
    QObject* parent = owner.get();
    application = new ApplicationContext(false, holvex::fundamentals::language::QuvLanguage::English, parent);
    applicationWindow = new ApplicationWindowContext(parent);
    authentication = new AuthenticationContext(parent);
    log = new LogContext(parent);
    metrics = new MetricsContext(parent);
    user = new UserContext(parent);
    game = new GameContext(std::move(gameValues), parent);
    system = new SystemContext(std::move(country), parent);
    gamepad = new GamepadContext({3, 5}, parent);
    configuration = new ConfigurationContext(parent);
    store = new StoreContext(parent);
}

PageChannel::PageChannel(Contexts& contexts)
{
    QHash<QString, QObject*> objects;
    for (const auto& [name, registration] : orv::frontend_contexts::collectContextRegistrations(*contexts.owner)) {
        objects.insert(name, registration.contextObject);
    }
    channel.registerObjects(objects);
    channel.connectTo(&transport);
    transport.deliver(QJsonObject{{"type", 3}, {"id", nextId++}});
    for (const QJsonObject& message : transport.sent) {
        if (message.value("type").toInt() == 10 && message.value("id").toInt() == 1) {
            initData = message.value("data").toObject();
        }
    }
    transport.sent.clear();
}

QJsonObject PageChannel::object(const QString& name) const
{
    return initData.value(name).toObject();
}

namespace {

int indexIn(const QJsonArray& entries, const QString& name, int nameAt, int indexAt)
{
    for (const QJsonValue& entry : entries) {
        const QJsonArray fields = entry.toArray();
        if (fields.at(nameAt).toString() == name) {
            return fields.at(indexAt).toInt();
        }
    }
    ADD_FAILURE() << "no entry " << name.toStdString();
    return -1;
}

} // namespace

QJsonValue PageChannel::property(const QString& objectName, const QString& propertyName) const
{
    for (const QJsonValue& entry : object(objectName).value("properties").toArray()) {
        const QJsonArray fields = entry.toArray();
        if (fields.at(1).toString() == propertyName) {
            return fields.at(3);
        }
    }
    ADD_FAILURE() << "no property " << objectName.toStdString() << "." << propertyName.toStdString();
    return QJsonValue::Undefined;
}

void PageChannel::invoke(const QString& objectName, const QString& method, const QJsonArray& arguments)
{
    const int index = indexIn(object(objectName).value("methods").toArray(), method, 0, 1);
    transport.deliver(
        QJsonObject{{"type", 6}, {"object", objectName}, {"method", index}, {"args", arguments}, {"id", nextId++}});
}

void PageChannel::write(const QString& objectName, const QString& propertyName, const QJsonValue& value)
{
    const int index = indexIn(object(objectName).value("properties").toArray(), propertyName, 1, 0);
    transport.deliver(QJsonObject{{"type", 9}, {"object", objectName}, {"property", index}, {"value", value}});
}

} // namespace context_test
