#pragma once
// How large the frameless main window must be on its screen and by which factor the page is
// zoomed. The page is designed for a fixed normalized size; normally it is scaled by the screen's
// logical DPI over 96, and where that would not fit the available area, by the largest factor of a
// fixed table that fits.

#include "foundation/windows/OperatingSystem.h"
#include "launcher/frontend/ScreenProxyInterface.h"

#include <QMetaObject>
#include <QObject>
#include <QSize>

#include <vector>

namespace orv::launcher_ui {

struct ScalingResult {
    QSize windowSize;
    double scaleFactor = 1.0;
};

class WindowScaler : public QObject {
    Q_OBJECT

public:
    static constexpr QSize defaultNormalizedSize{1000, 800};

    /// Follows the DPI changes of the screen (not owned; it must outlive the scaler or be replaced
    /// by onMovedToAnotherScreen first). Emits nothing until the first trigger.
    explicit WindowScaler(const ScreenProxyInterface& screen, const QSize& normalizedSize = defaultNormalizedSize,
                          QObject* parent = nullptr);

    QSize normalizedSize() const { return normalizedSize_; }

    /// The largest table factor that makes the normalized size fit the screen's available area,
    /// never above the screen's DPI factor; the smallest entry when none fits.
    static ScalingResult chooseScaleFactor(const QSize& normalizedSize, const ScreenProxyInterface& screen);

    /// The ascending factor table of the running system, built once per process.
    static const std::vector<double>& scaleFactors();

signals:
    void windowScaled(QSize newSize, double newScalingFactor, bool shouldCenter);

public slots:
    /// Always announces a result, centred, even when nothing changes.
    void onResizeWindow(QSize newSize);
    /// newScreen becomes the screen followed; rescales (not centred) unless the logical DPI and the
    /// available size are the same as on oldScreen.
    void onMovedToAnotherScreen(const ScreenProxyInterface& oldScreen, const ScreenProxyInterface& newScreen);
    void onLogicalDotsPerInchChanged(double dpi);

private:
    void connectToScreen();
    void scaleWindow(bool shouldCenter);

    const ScreenProxyInterface* screen_;
    QMetaObject::Connection dpiConnection_;
    QSize normalizedSize_;
};

namespace internals {

/// The table for one system (logging which one is used): the twelve-entry table on Windows 10
/// and 11, the six-entry one on Windows 8.1 and, with a warning, on any other system.
std::vector<double> scaleFactorsFor(holvex::operating_system::OperatingSystem system);

/// The size multiplied by the factor, each dimension rounded half away from zero and kept within
/// the range of int.
QSize scaledSize(const QSize& size, double factor);

} // namespace internals

} // namespace orv::launcher_ui
