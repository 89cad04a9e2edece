// launcher/frontend/WindowDragger.h: dragging the window by the page's regions.

#include "launcher/frontend/WindowDragger.h"

#include "launcher/frontend/tests/FrontendTestSupport.h"
#include "testing/LogCapture.h"

#include <QSignalSpy>
#include <QSignalTransition>
#include <QStateMachine>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using frontend_test_support::mouseEvent;
using frontend_test_support::settle;
using orv::launcher_ui::internals::DraggingState;
using orv::launcher_ui::internals::scaledRegion;
using orv::launcher_ui::internals::WindowDragger;

/// A dragger fed with Qt mouse events the way the web view hands them over, and the window moves
/// it asks for.
class Dragger : public ::testing::Test {
protected:
    void press(QPoint local, Qt::MouseButton button = Qt::LeftButton)
    {
        QMouseEvent event = mouseEvent(QEvent::MouseButtonPress, local, local + windowOrigin, button);
        dragger.onMousePress(&event);
        settle();
    }
    void release(QPoint local, Qt::MouseButton button = Qt::LeftButton)
    {
        QMouseEvent event = mouseEvent(QEvent::MouseButtonRelease, local, local + windowOrigin, button);
        dragger.onMouseRelease(&event);
        settle();
    }
    void moveTo(QPoint global)
    {
        QMouseEvent event = mouseEvent(QEvent::MouseMove, global - windowOrigin, global, Qt::NoButton);
        dragger.onMouseMove(&event);
        settle();
    }
    /// The (drag start, global position) pairs emitted so far.
    std::vector<std::pair<QPoint, QPoint>> moves() const
    {
        std::vector<std::pair<QPoint, QPoint>> result;
        for (const QList<QVariant>& arguments : spy) {
            result.emplace_back(arguments.at(0).toPoint(), arguments.at(1).toPoint());
        }
        return result;
    }
    /// Whether a left press at the point starts a drag: a following move is reported.
    bool pressStartsDrag(QPoint local)
    {
        spy.clear();
        press(local);
        moveTo({700, 500});
        const bool dragging = !spy.isEmpty();
        release(local);
        spy.clear();
        return dragging;
    }

    const QPoint windowOrigin{200, 100};
    WindowDragger dragger{QSize(1000, 800), nullptr};
    QSignalSpy spy{&dragger, &WindowDragger::mouseMoveWhileDragging};
};

TEST_F(Dragger, PressInARegionDragsUntilTheLeftRelease)
{
    dragger.addDraggableRegion(QRect(0, 0, 100, 20));
    testing_support::LogCapture capture;
    moveTo({250, 120}); // a move before the press is ignored
    press({10, 5});
    moveTo({300, 200});
    moveTo({310, 190});
    release({20, 10});
    moveTo({320, 180});

    const std::vector<std::pair<QPoint, QPoint>> expected{{{10, 5}, {300, 200}}, {{10, 5}, {310, 190}}};
    EXPECT_EQ(moves(), expected);
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_TRACE),
              std::vector<std::string>{"Drag started: (10, 5)."});
}

TEST_F(Dragger, OnlyTheLeftButtonStartsAndEndsADrag)
{
    dragger.addDraggableRegion(QRect(0, 0, 100, 20));
    press({10, 5}, Qt::RightButton);
    moveTo({300, 200});
    EXPECT_TRUE(moves().empty());

    press({10, 5});
    release({10, 5}, Qt::RightButton);
    press({50, 5}, Qt::RightButton);
    moveTo({300, 200});
    release({10, 5}, Qt::MiddleButton);
    moveTo({301, 201});
    release({10, 5});
    moveTo({302, 202});
    // The other buttons neither end the drag nor move its start.
    const std::vector<std::pair<QPoint, QPoint>> expected{{{10, 5}, {300, 200}}, {{10, 5}, {301, 201}}};
    EXPECT_EQ(moves(), expected);
}

TEST_F(Dragger, NothingDragsWithoutADraggableRegion)
{
    dragger.addNonDraggableRegion(QRect(0, 0, 100, 20));
    EXPECT_FALSE(pressStartsDrag({10, 5}));
    EXPECT_FALSE(pressStartsDrag({500, 500}));
}

TEST_F(Dragger, HitTestIncludesTheEdgesAndExcludesTheInnerRegions)
{
    dragger.addDraggableRegion(QRect(0, 0, 100, 20));
    dragger.addDraggableRegion(QRect(300, 0, 50, 10));
    dragger.addNonDraggableRegion(QRect(80, 0, 20, 20));
    struct Case {
        QPoint point;
        bool drags;
    };
    const Case cases[] = {
        {{0, 0}, true},     {{79, 19}, true},    {{80, 0}, false},  {{99, 19}, false}, {{85, 10}, false},
        {{79, 20}, false},  {{100, 5}, false},   {{-1, 5}, false},  {{300, 0}, true},  {{349, 9}, true},
        {{350, 9}, false},  {{349, 10}, false},  {{200, 5}, false},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(pressStartsDrag(entry.point), entry.drags) << entry.point.x() << ", " << entry.point.y();
    }
}

TEST_F(Dragger, RegionsAreScaledByTheLastScaleFactor)
{
    dragger.addDraggableRegion(QRect(0, 0, 100, 20));
    dragger.onWindowSizeChanged(QSize(1500, 1200), 1.5);
    struct Case {
        QPoint point;
        bool drags;
    };
    // (0, 0, 100, 20) in page coordinates covers widget pixels (0, 0, 150, 30).
    for (const Case& entry : {Case{{149, 29}, true}, Case{{150, 29}, false}, Case{{149, 30}, false},
                              Case{{120, 25}, true}}) {
        EXPECT_EQ(pressStartsDrag(entry.point), entry.drags) << entry.point.x() << ", " << entry.point.y();
    }

    dragger.onWindowSizeChanged(QSize(850, 680), 0.85);
    // 100 x 20 at 0.85 is 85 x 17.
    EXPECT_TRUE(pressStartsDrag({84, 16}));
    EXPECT_FALSE(pressStartsDrag({85, 16}));
    EXPECT_FALSE(pressStartsDrag({84, 17}));
    // The stored regions stay in page coordinates.
    EXPECT_EQ(dragger.draggableRegions(), QList<QRect>{QRect(0, 0, 100, 20)});
    EXPECT_EQ(dragger.windowSize(), QSize(850, 680));
}

TEST(ScaledRegion, MultipliesEachValueAndRoundsToTheNearest)
{
    struct Case {
        QRect region;
        double factor;
        QRect expected;
    };
    const Case cases[] = {
        {QRect(0, 0, 100, 20), 1.5, QRect(0, 0, 150, 30)},
        {QRect(3, 3, 10, 10), 1.25, QRect(4, 4, 13, 13)},   // 3.75 and 12.5 round up
        {QRect(10, 1, 7, 3), 1.1, QRect(11, 1, 8, 3)},      // 7.7, 1.1 and 3.3
        {QRect(-10, 5, 33, 9), 1.0, QRect(-10, 5, 33, 9)},  // unchanged at exactly 1
        {QRect(20, 40, 100, 20), 0.85, QRect(17, 34, 85, 17)},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(scaledRegion(entry.region, entry.factor), entry.expected) << entry.factor;
    }
}

TEST_F(Dragger, AnyChangeOfRegionsOrSizeEndsTheDrag)
{
    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"draggable region", [this] { dragger.addDraggableRegion(QRect(500, 0, 10, 10)); }},
        {"non-draggable region", [this] { dragger.addNonDraggableRegion(QRect(500, 0, 10, 10)); }},
        {"size update", [this] { dragger.onWindowSizeChanged(QSize(1000, 800), 1.0); }},
        {"clearing", [this] {
             dragger.clearAllRegions();
             dragger.addDraggableRegion(QRect(0, 0, 100, 20));
         }},
    };
    dragger.addDraggableRegion(QRect(0, 0, 100, 20));
    for (const auto& [name, change] : changes) {
        spy.clear();
        press({10, 5});
        change();
        settle();
        moveTo({300, 200});
        EXPECT_TRUE(moves().empty()) << name;
        // The new machine starts idle and drags again on the next press.
        EXPECT_TRUE(pressStartsDrag({10, 5})) << name;
    }
}

TEST_F(Dragger, APressRightAfterAChangeIsNotLost)
{
    // The new machine only starts on the event loop's next pass; the press is posted before that.
    dragger.addDraggableRegion(QRect(0, 0, 100, 20));
    QMouseEvent event = mouseEvent(QEvent::MouseButtonPress, {10, 5}, {210, 105}, Qt::LeftButton);
    dragger.onMousePress(&event);
    settle();
    moveTo({300, 200});
    const std::vector<std::pair<QPoint, QPoint>> expected{{{10, 5}, {300, 200}}};
    EXPECT_EQ(moves(), expected);
}

TEST_F(Dragger, ClearingTheRegionsStopsDragging)
{
    dragger.addDraggableRegion(QRect(0, 0, 100, 20));
    dragger.clearAllRegions();
    EXPECT_FALSE(pressStartsDrag({10, 5}));
    EXPECT_TRUE(dragger.draggableRegions().isEmpty());
}

TEST_F(Dragger, DuplicateRegionsAreKeptWithoutChangingTheHitTest)
{
    dragger.addDraggableRegion(QRect(0, 0, 100, 20));
    dragger.addDraggableRegion(QRect(0, 0, 100, 20));
    dragger.addNonDraggableRegion(QRect(80, 0, 20, 20));
    dragger.addNonDraggableRegion(QRect(80, 0, 20, 20));
    EXPECT_EQ(dragger.draggableRegions().size(), 2);
    EXPECT_EQ(dragger.nonDraggableRegions().size(), 2);
    EXPECT_TRUE(pressStartsDrag({79, 19}));
    EXPECT_FALSE(pressStartsDrag({80, 19}));
}

TEST_F(Dragger, ABurstOfRegionsBuildsOneMachineAndTheCountIsCapped)
{
    testing_support::LogCapture log;
    const auto machines = [this] { return dragger.findChildren<QStateMachine*>().size(); };
    settle();
    ASSERT_EQ(machines(), 1);
    // Thousands of regions in one burst rebuild the machine once, after the burst.
    for (int i = 0; i < 20000; ++i) {
        dragger.addDraggableRegion(QRect(i % 1000, 0, 1, 1));
        dragger.addNonDraggableRegion(QRect(i % 1000, 1, 1, 1));
    }
    settle();
    EXPECT_EQ(machines(), 1);
    EXPECT_EQ(dragger.draggableRegions().size(), WindowDragger::maximumRegions);
    EXPECT_EQ(dragger.nonDraggableRegions().size(), WindowDragger::maximumRegions);
    EXPECT_EQ(log.count("further ones are not added"), 1U) << log.dump();
    // The capped regions still drag; a press right after a burst sees the burst's regions.
    EXPECT_TRUE(pressStartsDrag({5, 0}));
    dragger.clearAllRegions();
    dragger.addDraggableRegion(QRect(0, 0, 100, 20));
    QMouseEvent event = mouseEvent(QEvent::MouseButtonPress, {50, 5}, {250, 105}, Qt::LeftButton);
    dragger.onMousePress(&event);
    settle();
    moveTo({300, 200});
    EXPECT_EQ(moves().size(), 1U);
}

TEST(DraggingStateEntry, AForeignEventIsOnlyLogged)
{
    QStateMachine machine;
    auto* idle = new QState(&machine);
    auto* dragging = new DraggingState(&machine);
    QObject trigger;
    auto* transition = new QSignalTransition(&trigger, &QObject::objectNameChanged, idle);
    transition->setTargetState(dragging);
    machine.setInitialState(idle);
    QSignalSpy moves(dragging, &DraggingState::mouseMoveWhileDragging);
    machine.start();
    settle();

    testing_support::LogCapture capture;
    trigger.setObjectName("entered");
    settle();
    ASSERT_TRUE(machine.configuration().contains(dragging));
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG),
              std::vector<std::string>{"Unknown event type for DraggingState::onEntry: 192."});
    EXPECT_TRUE(moves.isEmpty());
}

} // namespace
