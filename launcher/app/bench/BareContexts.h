#pragma once
// The least a page needs from the launcher's channel objects to report itself loaded and to time
// the channel: the initialisation call and its answer, the load report, the drag regions, the
// sign-in host and the log's information lines. Every other channel name gets an object without
// members. The bare page load publishes these in place of the real contexts, so that it costs what
// the web engine and the channel cost and nothing more.

#include <QObject>
#include <QString>

#include <cstdio>

namespace orv::launcher_bench {

class BareApplicationContext : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void frontendLoadSignaled();
    void setUpFinished();

public slots:
    void finalizeSetup() { emit setUpFinished(); }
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

/// The page's information lines on the standard error stream, marked as the launcher marks them
/// in its log.
class BareLogContext : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

public slots:
    void info(const QString& message) { std::fprintf(stderr, "[JS] %s\n", message.toUtf8().constData()); }
};

} // namespace orv::launcher_bench
