/*
 * Turns a normalized page size and the current screen's DPI into a window size and a zoom factor,
 * and announces both in one signal. A requested size, a move to another screen and a DPI change
 * all end in scaleWindow, which works from the stored size and the stored screen, so those are
 * updated before it runs. The plain DPI factor is used when the result fits; otherwise the factor
 * comes from the system's table.
 */
#include "launcher/frontend/WindowScaler.h"

#include "logging/LogTemplate.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orv::launcher_ui {

namespace logging = holvex::logging;
using holvex::operating_system::OperatingSystem;

namespace {

constexpr double referenceDotsPerInch = 96.0;

// 96 DPI gives 1.0 and 144 DPI gives 1.5.
double dotsPerInchFactor(const ScreenProxyInterface& screen)
{
    return screen.logicalDotsPerInch() / referenceDotsPerInch;
}

int scaledDimension(int dimension, double factor)
{
    // A page may ask for any size: a product beyond int saturates instead of wrapping.
    const double product = static_cast<double>(dimension) * factor;
    // Written as a negated comparison because a comparison with NaN is false: NaN enters this
    // branch too and becomes 0 instead of reaching lround.
    if (!(product < static_cast<double>(std::numeric_limits<int>::max()))) {
        return std::isnan(product) ? 0 : std::numeric_limits<int>::max();
    }
    if (product <= static_cast<double>(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(std::lround(product));
}

} // namespace

namespace internals {

std::vector<double> scaleFactorsFor(OperatingSystem system)
{
    static const std::vector<double> windows10Factors{0.85, 1.0, 1.25, 1.5, 1.75, 2.0, 2.25, 2.5, 3.0, 3.5, 4.0, 4.5};
    static const std::vector<double> windows81Factors{0.85, 1.0, 1.25, 1.5, 2.0, 2.5};
    switch (system) {
    case OperatingSystem::Win81: logging::logDebug("Using Windows 8.1 scale factors."); return windows81Factors;
    case OperatingSystem::Win10:
    case OperatingSystem::Win11: logging::logDebug("Using Windows 10/11 scale factors."); return windows10Factors;
    default:
        logging::logWarning("'{}' detected, will try to use Windows 8.1 scale factors.",
                            holvex::operating_system::toString(system));
        return windows81Factors;
    }
}

QSize scaledSize(const QSize& size, double factor)
{
    return {scaledDimension(size.width(), factor), scaledDimension(size.height(), factor)};
}

} // namespace internals

WindowScaler::WindowScaler(const ScreenProxyInterface& screen, const QSize& normalizedSize, QObject* parent)
    : QObject(parent), screen_(&screen), normalizedSize_(normalizedSize)
{
    connectToScreen();
}

const std::vector<double>& WindowScaler::scaleFactors()
{
    // The system is detected, and the choice of table logged, in the first call only; later calls
    // return the same vector.
    static const std::vector<double> factors =
        internals::scaleFactorsFor(holvex::operating_system::detectOperatingSystem());
    return factors;
}

void WindowScaler::onResizeWindow(QSize newSize)
{
    // Stored first, since scaleWindow reads the member; later DPI or screen changes scale from
    // this size as well.
    normalizedSize_ = newSize;
    scaleWindow(true);
}

void WindowScaler::onMovedToAnotherScreen(const ScreenProxyInterface& oldScreen,
                                          const ScreenProxyInterface& newScreen)
{
    screen_ = &newScreen;
    logging::logTrace("Moved to screen '{}', physical DPI: {}, logical DPI: {}, device pixel ratio: {}, "
                      "scale factor: {}.",
                      newScreen.name(), newScreen.physicalDotsPerInch(), newScreen.logicalDotsPerInch(),
                      newScreen.devicePixelRatio(), dotsPerInchFactor(newScreen));
    // Done before the early return below, so the new screen is followed even when nothing has to
    // be rescaled.
    connectToScreen();

    const double oldDpi = oldScreen.logicalDotsPerInch();
    const double newDpi = newScreen.logicalDotsPerInch();
    if (qFuzzyCompare(oldDpi, newDpi) && oldScreen.availableSize() == newScreen.availableSize()) {
        logging::logDebug("Old DPI: {}, new DPI: {}, old resolution: {}, new resolution {}: No need to adjust.",
                          oldDpi, newDpi, oldScreen.size(), newScreen.size());
        return;
    }
    scaleWindow(false);
}

void WindowScaler::onLogicalDotsPerInchChanged(double dpi)
{
    logging::logDebug("Current screen DPI has changed to {}.", dpi);
    // The argument serves the log only; scaleWindow asks the screen itself for its DPI.
    scaleWindow(false);
}

void WindowScaler::connectToScreen()
{
    // Without this the screen left behind could still trigger a rescale, and a return to it would
    // connect the slot twice.
    if (dpiConnection_) {
        disconnect(dpiConnection_);
    }
    dpiConnection_ = connect(screen_, &ScreenProxyInterface::logicalDotsPerInchChanged, this,
                             &WindowScaler::onLogicalDotsPerInchChanged);
}

void WindowScaler::scaleWindow(bool shouldCenter)
{
    const ScreenProxyInterface& screen = *screen_;
    logging::logDebug("Adjusting window size {} to screen size {} at {} DPI.", normalizedSize_, screen.size(),
                      screen.logicalDotsPerInch());
    const double factor = dotsPerInchFactor(screen);
    const QSize scaled = internals::scaledSize(normalizedSize_, factor);
    const QSize available = screen.availableSize();
    logging::logTrace("Screen size: {}, available size: {}, screen scale factor: {}, normalized window size: {}, "
                      "scaled window size: {}.",
                      screen.size(), available, factor, normalizedSize_, scaled);

    ScalingResult result{scaled, factor};
    // One dimension over the limit is enough; a window exactly as large as the available area
    // still fits.
    if (scaled.width() > available.width() || scaled.height() > available.height()) {
        logging::logDebug("Window is too big to fit on screen, will choose a lower scale factor.");
        result = chooseScaleFactor(normalizedSize_, screen);
    }
    logging::logDebug("Chosen window size {}, scale factor {}.", result.windowSize, result.scaleFactor);
    emit windowScaled(result.windowSize, result.scaleFactor, shouldCenter);
}

// Example: 1000 x 800 at 144 DPI with 1920 x 1040 available. The factor 1.5 gives 1500 x 1200, the
// height ratio 0.867 is the smaller one, the adjusted factor is 1.3, and the table yields 1.25 for
// a window of 1250 x 1000.
ScalingResult WindowScaler::chooseScaleFactor(const QSize& normalizedSize, const ScreenProxyInterface& screen)
{
    const double factor = dotsPerInchFactor(screen);
    const QSize scaled = internals::scaledSize(normalizedSize, factor);
    const QSize available = screen.availableSize();
    const double heightRatio = static_cast<double>(available.height()) / scaled.height();
    const double widthRatio = static_cast<double>(available.width()) / scaled.width();
    const double ratio = heightRatio < widthRatio ? heightRatio : widthRatio;
    // Capping the ratio at 1.0 matters for direct callers: on a screen with room to spare the
    // factor stays at the DPI factor instead of growing to fill the screen.
    const double adjustedFactor = factor * std::min(ratio, 1.0);

    const std::vector<double>& factors = scaleFactors();
    // The table is ascending: the last entry not above the adjusted factor, else the smallest
    // (also when a degenerate screen makes the factor NaN). The adjusted factor comes out of a
    // division and two products: an entry it equals but for the last bits of a double counts as
    // reached (at 294 DPI an exact fit gives 0.9999999999999999 for 1.0).
    double chosen = factors.front();
    for (const double entry : factors) {
        if (entry <= adjustedFactor * (1.0 + 1e-9)) {
            chosen = entry;
        }
    }

    // Computed from the chosen entry, so window and page zoom agree. When even the smallest entry
    // is too large the window exceeds the screen: 700 x 600 available at 96 DPI adjusts to 0.7,
    // takes 0.85 and gives 850 x 680 for a page of 1000 x 800.
    const QSize windowSize = internals::scaledSize(normalizedSize, chosen);
    logging::logTrace("Screen to window ratio: {}, adjusted scale factor: {}, final scale factor: {}, "
                      "final window size: {}.",
                      ratio, adjustedFactor, chosen, windowSize);
    return {windowSize, chosen};
}

} // namespace orv::launcher_ui
