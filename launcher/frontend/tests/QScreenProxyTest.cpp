// launcher/frontend/QScreenProxy.h: the screen proxy's readings and DPI changes.

#include "launcher/frontend/QScreenProxy.h"

#include <QGuiApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using orv::launcher_ui::QScreenProxy;
using orv::launcher_ui::ScreenProxyInterface;

TEST(QScreenProxy, ReadsTheWrappedScreen)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QScreenProxy proxy(screen);
    EXPECT_EQ(proxy.name(), screen->name());
    EXPECT_EQ(proxy.size(), screen->size());
    EXPECT_EQ(proxy.availableSize(), screen->availableSize());
    EXPECT_EQ(proxy.logicalDotsPerInch(), screen->logicalDotsPerInch());
    EXPECT_EQ(proxy.physicalDotsPerInch(), screen->physicalDotsPerInch());
    EXPECT_EQ(proxy.devicePixelRatio(), screen->devicePixelRatio());
    EXPECT_FALSE(proxy.size().isEmpty());
}

TEST(QScreenProxy, ForwardsDpiChangesOnceConnected)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    QScreenProxy proxy(screen);
    QSignalSpy spy(&proxy, &ScreenProxyInterface::logicalDotsPerInchChanged);

    emit screen->logicalDotsPerInchChanged(120.0);
    EXPECT_TRUE(spy.isEmpty());

    proxy.connectToScreen();
    proxy.connectToScreen(); // replaces the forwarding, never doubles it
    emit screen->logicalDotsPerInchChanged(144.0);
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy.at(0).at(0).toDouble(), 144.0);

    proxy.setScreen(nullptr);
    proxy.connectToScreen();
    emit screen->logicalDotsPerInchChanged(96.0);
    EXPECT_EQ(spy.size(), 1);
}

TEST(QScreenProxy, AScreenThatIsGoneReadsAsAnEmptyScreenAt96Dpi)
{
    const QScreenProxy proxy(nullptr);
    EXPECT_EQ(proxy.name(), QString());
    EXPECT_EQ(proxy.size(), QSize());
    EXPECT_EQ(proxy.availableSize(), QSize());
    EXPECT_EQ(proxy.logicalDotsPerInch(), 96.0);
    EXPECT_EQ(proxy.physicalDotsPerInch(), 96.0);
    EXPECT_EQ(proxy.devicePixelRatio(), 1.0);
}

} // namespace
