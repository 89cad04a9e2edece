// launcher/frontend/WindowGeometry.h: the window's geometry as mouse events move it.

#include "launcher/frontend/WindowGeometry.h"

#include "launcher/frontend/tests/FrontendTestSupport.h"
#include "testing/LogCapture.h"

#include <QApplication>
#include <QMainWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using frontend_test_support::mouseEvent;
using frontend_test_support::settle;
using orv::launcher_ui::internals::WindowGeometry;

/// A shown frameless main window with a plain widget where the web view goes, and a zoom factor
/// that stands in for the view's.
class Geometry : public ::testing::Test {
protected:
    Geometry()
    {
        window.setWindowFlags(Qt::FramelessWindowHint);
        window.setCentralWidget(new QWidget);
        window.resize(1000, 800);
        window.move(100, 100);
        window.show();
        settle();
    }

    /// Mouse input on the view at a local point, given as the view hands it over.
    void press(QPoint local)
    {
        QMouseEvent event = mouseEvent(QEvent::MouseButtonPress, local, window.pos() + local, Qt::LeftButton);
        geometry.dragger().onMousePress(&event);
        settle();
    }
    void release(QPoint local)
    {
        QMouseEvent event = mouseEvent(QEvent::MouseButtonRelease, local, window.pos() + local, Qt::LeftButton);
        geometry.dragger().onMouseRelease(&event);
        settle();
    }
    void moveTo(QPoint global)
    {
        QMouseEvent event = mouseEvent(QEvent::MouseMove, global - window.pos(), global, Qt::NoButton);
        geometry.dragger().onMouseMove(&event);
        settle();
    }

    QMainWindow window;
    double zoomFactor = 1.0;
    std::vector<double> zoomsSet;
    WindowGeometry geometry{&window, [this] { return zoomFactor; },
                            [this](double factor) {
                                zoomFactor = factor;
                                zoomsSet.push_back(factor);
                            },
                            nullptr, std::chrono::milliseconds(30)};
};

/// Stands in for the web view: hands the mouse events it sees to the dragger and lets them pass.
class MouseForwarder : public QObject {
public:
    explicit MouseForwarder(WindowGeometry& geometry) : geometry_(geometry) {}

    bool eventFilter(QObject*, QEvent* event) override
    {
        auto* mouse = static_cast<QMouseEvent*>(event);
        switch (event->type()) {
        case QEvent::MouseButtonPress: geometry_.dragger().onMousePress(mouse); break;
        case QEvent::MouseButtonRelease: geometry_.dragger().onMouseRelease(mouse); break;
        case QEvent::MouseMove: geometry_.dragger().onMouseMove(mouse); break;
        default: break;
        }
        return false;
    }

private:
    WindowGeometry& geometry_;
};

TEST_F(Geometry, DeliveredMouseEventsDragTheWindow)
{
    QWidget* view = window.centralWidget();
    MouseForwarder forwarder(geometry);
    view->installEventFilter(&forwarder);
    geometry.addDraggableRegion(QRect(0, 0, 1000, 40));
    // Moves go through the application as the window system delivers them, with the global
    // position taken from where the window is at that moment.
    const auto moveTo = [view](QPoint local) {
        QMouseEvent move(QEvent::MouseMove, local, view->mapToGlobal(local), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(view, &move);
        settle();
    };

    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, QPoint(10, 5));
    settle();
    moveTo({200, 100}); // (300, 200) on the desktop
    EXPECT_EQ(window.pos(), QPoint(290, 195));
    moveTo({200, 100}); // (490, 295) now that the window has moved
    EXPECT_EQ(window.pos(), QPoint(480, 290));
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, QPoint(10, 5));
    settle();
    moveTo({400, 300});
    EXPECT_EQ(window.pos(), QPoint(480, 290));

    // Below the title strip the page keeps the mouse to itself.
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, QPoint(10, 100));
    settle();
    moveTo({300, 300});
    EXPECT_EQ(window.pos(), QPoint(480, 290));
}

TEST_F(Geometry, ScalingSetsTheZoomAndScalesTheRegions)
{
    geometry.addDraggableRegion(QRect(0, 0, 100, 20));
    testing_support::LogCapture capture;
    geometry.onWindowScaled(QSize(1250, 1000), 1.25, true);
    EXPECT_EQ(zoomsSet, std::vector<double>{1.25});
    EXPECT_EQ(geometry.dragger().windowSize(), QSize(1250, 1000));
    EXPECT_EQ(geometry.dragger().scaleFactor(), 1.25);
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG),
              std::vector<std::string>{"Setting zoom factor to 1.25."});

    press({124, 24});
    moveTo({500, 500});
    EXPECT_EQ(window.pos(), QPoint(376, 476));
    release({124, 24});
    press({125, 24});
    moveTo({700, 700});
    EXPECT_EQ(window.pos(), QPoint(376, 476));
}

TEST_F(Geometry, RegionRequestsAreLogged)
{
    testing_support::LogCapture capture;
    geometry.addDraggableRegion(QRect(0, 0, 100, 20));
    geometry.addNonDraggableRegion(QRect(80, -4, 20, 24));
    geometry.clearAllRegions();
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG),
              (std::vector<std::string>{"Added draggable region at (0, 0) of size (100 x 20).",
                                        "Added non-draggable region at (80, -4) of size (20 x 24)."}));
    EXPECT_TRUE(geometry.dragger().draggableRegions().isEmpty());
    EXPECT_TRUE(geometry.dragger().nonDraggableRegions().isEmpty());
}

TEST_F(Geometry, ASettledBurstOfResizesReachesTheDraggerOnce)
{
    QSignalSpy settled(&geometry.resizeTimer(), &QTimer::timeout);
    const QSize before = geometry.dragger().windowSize();
    zoomFactor = 1.25;
    for (const QSize size : {QSize(1100, 900), QSize(1200, 950), QSize(1250, 1000)}) {
        window.resize(size);
        geometry.restartResizeTimer();
    }
    EXPECT_EQ(geometry.dragger().windowSize(), before);
    testing_support::LogCapture capture;
    ASSERT_TRUE(settled.wait(30000));
    settle();
    EXPECT_EQ(settled.size(), 1);
    EXPECT_EQ(geometry.dragger().windowSize(), QSize(1250, 1000));
    EXPECT_EQ(geometry.dragger().scaleFactor(), 1.25);
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_TRACE),
              std::vector<std::string>{"Resize finished. New size: (1250 x 1000). New zoom factor: 1.25."});
    EXPECT_TRUE(zoomsSet.empty());
}

TEST(GeometryResizeTimer, WaitsTwoHundredMillisecondsByDefault)
{
    QMainWindow window;
    WindowGeometry geometry(&window, [] { return 1.0; }, [](double) {}, nullptr);
    EXPECT_TRUE(geometry.resizeTimer().isSingleShot());
    EXPECT_FALSE(geometry.resizeTimer().isActive());
    geometry.restartResizeTimer();
    EXPECT_TRUE(geometry.resizeTimer().isActive());
    EXPECT_EQ(geometry.resizeTimer().interval(), 200);
    geometry.resizeTimer().stop();
}

} // namespace
