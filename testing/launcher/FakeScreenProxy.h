#pragma once
// A screen of any size and DPI for the scaler's tests.

#include "launcher/frontend/ScreenProxyInterface.h"

namespace frontend_test_support {

class FakeScreenProxy : public orv::launcher_ui::ScreenProxyInterface {
public:
    FakeScreenProxy(QString screenName, double dpi, QSize available, QSize full = {1920, 1080})
        : screenName(std::move(screenName)), logicalDpi(dpi), available(available), full(full)
    {
    }

    QString name() const override { return screenName; }
    QSize size() const override { return full; }
    QSize availableSize() const override { return available; }
    double logicalDotsPerInch() const override { return logicalDpi; }
    double physicalDotsPerInch() const override { return 101.5; }
    double devicePixelRatio() const override { return 1.0; }

    /// What the screen does when the user changes its DPI.
    void changeDpi(double dpi)
    {
        logicalDpi = dpi;
        emit logicalDotsPerInchChanged(dpi);
    }

    QString screenName;
    double logicalDpi;
    QSize available;
    QSize full;
};

} // namespace frontend_test_support
