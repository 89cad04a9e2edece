/*
 * Answers questions about a screen that may vanish: the QPointer turns null when the screen is
 * destroyed, and the getters here then give fixed fallbacks. setScreen swaps only the pointer, so
 * DPI changes keep coming from the earlier screen until connectToScreen runs.
 */
#include "launcher/frontend/QScreenProxy.h"

namespace orv::launcher_ui {

namespace {

constexpr double defaultDotsPerInch = 96.0;

} // namespace

QScreenProxy::QScreenProxy(QScreen* screen, QObject* parent) : ScreenProxyInterface(parent), screen_(screen)
{
}

void QScreenProxy::setScreen(QScreen* screen)
{
    screen_ = screen;
}

void QScreenProxy::connectToScreen()
{
    // Without this, a previous screen would go on signalling through the proxy, and a repeated
    // call for one screen would forward each change twice.
    if (forwarding_) {
        disconnect(forwarding_);
    }
    if (screen_) {
        forwarding_ = connect(screen_, &QScreen::logicalDotsPerInchChanged, this,
                              &ScreenProxyInterface::logicalDotsPerInchChanged);
    } else {
        forwarding_ = {};
    }
}

QString QScreenProxy::name() const
{
    return screen_ ? screen_->name() : QString();
}

QSize QScreenProxy::size() const
{
    // A default QSize is -1 by -1, so isValid() is false for it too.
    return screen_ ? screen_->size() : QSize();
}

QSize QScreenProxy::availableSize() const
{
    return screen_ ? screen_->availableSize() : QSize();
}

double QScreenProxy::logicalDotsPerInch() const
{
    return screen_ ? screen_->logicalDotsPerInch() : defaultDotsPerInch;
}

double QScreenProxy::physicalDotsPerInch() const
{
    return screen_ ? screen_->physicalDotsPerInch() : defaultDotsPerInch;
}

double QScreenProxy::devicePixelRatio() const
{
    return screen_ ? screen_->devicePixelRatio() : 1.0;
}

} // namespace orv::launcher_ui
