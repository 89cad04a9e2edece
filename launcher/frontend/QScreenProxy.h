#pragma once
// The screen proxy over a real QScreen. The main window keeps one and points it at the screen the
// window moves to.

#include "launcher/frontend/ScreenProxyInterface.h"

#include <QMetaObject>
#include <QPointer>
#include <QScreen>

namespace orv::launcher_ui {

class QScreenProxy : public ScreenProxyInterface {
    Q_OBJECT

public:
    /// Does not connect to the screen's DPI changes yet: call connectToScreen.
    explicit QScreenProxy(QScreen* screen, QObject* parent = nullptr);

    /// Points the proxy at another screen; call connectToScreen afterwards to follow its DPI.
    void setScreen(QScreen* screen);
    QScreen* screen() const { return screen_; }

    /// Forwards the wrapped screen's logicalDotsPerInchChanged, replacing an earlier forwarding.
    void connectToScreen();

    // A screen that has gone away (unplugged while the proxy still names it) reads as an empty,
    // nameless screen at 96 DPI and a pixel ratio of 1.
    QString name() const override;
    QSize size() const override;
    QSize availableSize() const override;
    double logicalDotsPerInch() const override;
    double physicalDotsPerInch() const override;
    double devicePixelRatio() const override;

private:
    QMetaObject::Connection forwarding_;
    QPointer<QScreen> screen_;
};

} // namespace orv::launcher_ui
