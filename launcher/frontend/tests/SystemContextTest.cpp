// The system, gamepad, store and metrics contexts: store regions, the online state and controller
// updates that emit on every call, and the store's relays.

#include "launcher/frontend/tests/ContextTestSupport.h"

#include "testing/LogCapture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace context_test;
using namespace orv::launcher_frontend;

TEST(SystemContext, StoreRegions)
{
    struct Case {
        holvex::fundamentals::Optional<std::string> country;
        QVariant region;
        std::vector<std::string> debugLines;
    };
    const std::vector<Case> cases = {
        {std::string("POL"), QStringLiteral("PL"), {}},
        {std::string("GBR"), QStringLiteral("UK"), {}},
        {std::string("USA"), QStringLiteral("NA"), {}},
        {std::string("CAN"), QStringLiteral("NA"), {}},
        {std::string("DEU"), QStringLiteral("EU"), {}},
        {std::string("SWE"), QStringLiteral("EU"), {}},
        {std::string("NOR"), QVariant(), {"Unsupported store location: NOR."}},
        {std::string("pol"), QVariant(), {"Unsupported store location: pol."}},
        {std::string("D\nEU"), QVariant(), {"Unsupported store location: D\\nEU."}},
        {{}, QVariant(), {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.country ? test.country.value() : "no country");
        Contexts contexts(defaultGameValues(), test.country);
        testing_support::LogCapture capture;
        EXPECT_EQ(contexts.system->storeRegion(), test.region);
        EXPECT_EQ(contexts.system->country(),
                  test.country ? QVariant(QString::fromStdString(*test.country)) : QVariant());
        EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG), test.debugLines);
    }
}

TEST(SystemContext, OnlineStateEmitsOnEveryCall)
{
    Contexts contexts;
    QSignalSpy changed(contexts.system, &SystemContext::onlineStateChanged);
    contexts.system->setOnlineState(orv::environment::OnlineStatus::Online);
    contexts.system->setOnlineState(orv::environment::OnlineStatus::Online);
    contexts.system->setOnlineState(orv::environment::OnlineStatus::Offline);
    ASSERT_EQ(changed.count(), 3);
    EXPECT_EQ(changed.at(0).at(0).toString(), "Online");
    EXPECT_EQ(changed.at(1).at(0).toString(), "Online");
    EXPECT_EQ(changed.at(2).at(0).toString(), "Offline");
    EXPECT_EQ(contexts.system->onlineState(), "Offline");
    EXPECT_THROW(toString(static_cast<orv::environment::OnlineStatus>(3)), std::logic_error);
}

TEST(GamepadContext, ControllerListEmitsOnEveryCall)
{
    Contexts contexts;
    QSignalSpy changed(contexts.gamepad, &GamepadContext::connectedControllersChanged);
    contexts.gamepad->handleConnectedControllersChanged({3, 5});
    contexts.gamepad->handleConnectedControllersChanged({3, 5});
    contexts.gamepad->handleConnectedControllersChanged({});
    ASSERT_EQ(changed.count(), 3);
    EXPECT_EQ(changed.at(1).at(0).value<QList<int>>(), (QList<int>{3, 5}));
    EXPECT_EQ(contexts.gamepad->connectedControllers(), QList<int>{});
}

TEST(StoreContext, RequestAndResultAreRelayedAndLogged)
{
    Contexts contexts;
    testing_support::LogCapture capture;
    QSignalSpy requested(contexts.store, &StoreContext::openStoreRequested);
    QSignalSpy finished(contexts.store, &StoreContext::openStoreFinished);
    contexts.store->openStore();
    contexts.store->onOpenStoreFinished(true);
    contexts.store->onOpenStoreFinished(false);
    EXPECT_EQ(requested.count(), 1);
    ASSERT_EQ(finished.count(), 2);
    EXPECT_EQ(finished.at(0).at(0).toBool(), true);
    EXPECT_EQ(finished.at(1).at(0).toBool(), false);
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              (std::vector<std::string>{"T: Front-end requested that the store should be opened.",
                                        "T: Notifying front-end the store was opened.",
                                        "T: Notifying front-end the store was not opened."}));
}

} // namespace
