// The script that publishes the contexts to the page: the channel's client library followed by the
// generated wrapper, and the error when the library is missing.

#include "foundation/TracedError.h"
#include "launcher/frontend/WebChannelBootstrap.h"
#include "launcher/frontend/tests/ContextTestSupport.h"
#include "testing/FileContents.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

using orv::launcher_ui::internals::webChannelBootstrap;
using orv::launcher_ui::internals::webChannelLibraryPath;

/// The wrapper around the given assignments.
QString wrapper(const QString& assignments)
{
    return "\n(function () {\n\tfunction connect() {\n\t\tif (typeof qt === \"undefined\" || !qt.webChannelTransport) {\n"
           "\t\t\treturn;\n\t\t}\n\t\twindow.webChannel = new QWebChannel(\n\t\t\tqt.webChannelTransport,\n"
           "\t\t\tfunction(channel)\n\t\t\t{\n"
           + assignments
           + "\t\t\t}\n\t\t);\n\t}\n"
             "\t// The launcher calls this once the document it lets reach more has loaded.\n"
             "\tObject.defineProperty(window, \"webChannelReconnect\", { value: connect });\n\tconnect();\n})();\n";
}

QString assignment(const QString& name, const QString& initMethod = {})
{
    QString text = "\t\t\t\tif (channel.objects." + name + ") {\n\t\t\t\t\twindow." + name + " = channel.objects." + name
                   + ";\n";
    if (!initMethod.isEmpty()) {
        text += "\t\t\t\t\twindow." + name + "." + initMethod + "();\n";
    }
    return text + "\t\t\t\t}\n";
}

TEST(WebChannelBootstrap, AppendsTheAssignmentsInNameOrderWithTheInitCallAfterItsContext)
{
    context_test::Contexts contexts;
    const QString script = webChannelBootstrap(QString::fromLatin1(webChannelLibraryPath),
                                               orv::frontend_contexts::collectContextRegistrations(*contexts.owner));
    QFile library(QString::fromLatin1(webChannelLibraryPath));
    ASSERT_TRUE(library.open(QIODevice::ReadOnly));
    QString assignments = assignment("application", "finalizeSetup");
    for (const char* name : {"applicationWindow", "authentication", "configuration", "game", "gamepad", "log", "metrics",
                             "store", "system", "user"}) {
        assignments += assignment(name);
    }
    const QString expected = QString::fromLatin1(library.readAll()) + wrapper(assignments);
    EXPECT_EQ(script.toStdString(), expected.toStdString());
}

TEST(WebChannelBootstrap, TheMapKeyNamesTheObjectAndAnyInitMethodIsCalled)
{
    testing_support::TemporaryDirectory folder;
    testing_support::writeFile(folder.file("library.js"), "var QWebChannel = 1; // \xE9");
    QObject object;
    orv::frontend_contexts::ContextRegistrations contexts;
    contexts["b"] = {"ignored", &object, QString("start")};
    contexts["a"] = {"a", &object, {}};
    const QString script = webChannelBootstrap(QString::fromStdString(folder.file("library.js")), contexts);
    EXPECT_EQ(script, QString::fromLatin1("var QWebChannel = 1; // \xE9") + wrapper(assignment("a") + assignment("b", "start")));
}

TEST(WebChannelBootstrap, AMissingLibraryIsAnError)
{
    try {
        webChannelBootstrap(QStringLiteral(":/qtwebchannel/missing.js"), {});
        FAIL() << "no error";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Couldn't load Qt's QWebChannel API!");
    }
}

} // namespace
