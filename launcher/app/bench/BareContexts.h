#pragma once
// The least a page needs from the launcher's channel objects to report itself loaded: the
// initialisation call, the load report, the drag regions and the sign-in host. Every other channel
// name gets an object without members. The bare page load publishes these in place of the real
// contexts, so that it costs what the web engine and the channel cost and nothing more.

#include <QObject>
#include <QString>

namespace orv::launcher_bench {

class BareApplicationContext : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void frontendLoadSignaled();

public slots:
    void finalizeSetup() {}
    void frontendLoadFinished() { emit frontendLoadSignaled(); }
};

class BareApplicationWindowContext : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

public slots:
    void addDraggableRegion(int, int, int, int) {}
    void addNonDraggableRegion(int, int, int, int) {}
};

class BareConfigurationContext : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString logInHost READ logInHost CONSTANT)

public:
    using QObject::QObject;

    QString logInHost() const { return QStringLiteral("127.0.0.1"); }
};

} // namespace orv::launcher_bench
