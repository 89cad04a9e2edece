#pragma once
// One screen's properties, as the window scaler and the main window read them. Going through this
// interface keeps them testable with a screen of any size and DPI.

#include <QObject>
#include <QSize>
#include <QString>

namespace orv::launcher_ui {

class ScreenProxyInterface : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual QString name() const = 0;
    virtual QSize size() const = 0;
    virtual QSize availableSize() const = 0;
    virtual double logicalDotsPerInch() const = 0;
    virtual double physicalDotsPerInch() const = 0;
    virtual double devicePixelRatio() const = 0;

signals:
    void logicalDotsPerInchChanged(double dpi);
};

} // namespace orv::launcher_ui
