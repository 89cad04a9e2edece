// The script that publishes the contexts to the page: the channel's client library followed by the
// generated wrapper, and the error when the library is missing.

#include "foundation/TracedError.h"
#include "launcher/frontend/WebChannelBootstrap.h"
#include "launcher/frontend/tests/ContextTestSupport.h"
#include "testing/TestCertificates.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

using orv::launcher_ui::internals::webChannelBootstrap;
using orv::launcher_ui::internals::webChannelLibraryPath;

TEST(WebChannelBootstrap, AppendsTheAssignmentsInNameOrderWithTheInitCallAfterItsContext)
{
    context_test::Contexts contexts;
    const QString script = webChannelBootstrap(QString::fromLatin1(webChannelLibraryPath),
                                               orv::frontend_contexts::collectContextRegistrations(*contexts.owner));
    QFile library(QString::fromLatin1(webChannelLibraryPath));
    ASSERT_TRUE(library.open(QIODevice::ReadOnly));
    const QString expected = QString::fromLatin1(library.readAll())
                             + "\nwindow.webChannel = new QWebChannel(\n\tqt.webChannelTransport,\n\tfunction(channel)\n\t{\n"
                               "\t\twindow.application = channel.objects.application;\n"
                               "\t\twindow.application.finalizeSetup();\n"
                               "\t\twindow.applicationWindow = channel.objects.applicationWindow;\n"
                               "\t\twindow.authentication = channel.objects.authentication;\n"
                               "\t\twindow.configuration = channel.objects.configuration;\n"
                               "\t\twindow.game = channel.objects.game;\n"
                               "\t\twindow.gamepad = channel.objects.gamepad;\n"
                               "\t\twindow.log = channel.objects.log;\n"
                               "\t\twindow.metrics = channel.objects.metrics;\n"
                               "\t\twindow.store = channel.objects.store;\n"
                               "\t\twindow.system = channel.objects.system;\n"
                               "\t\twindow.user = channel.objects.user;\n"
                               "\n\t}\n);\n\t\t";
    EXPECT_EQ(script.toStdString(), expected.toStdString());
}

TEST(WebChannelBootstrap, TheMapKeyNamesTheObjectAndAnyInitMethodIsCalled)
{
    testing_support::TemporaryDirectory folder;
    testing_support::writeTextFile(folder.file("library.js"), "var QWebChannel = 1; // \xE9");
    QObject object;
    orv::frontend_contexts::ContextRegistrations contexts;
    contexts["b"] = {"ignored", &object, QString("start")};
    contexts["a"] = {"a", &object, {}};
    const QString script = webChannelBootstrap(QString::fromStdString(folder.file("library.js")), contexts);
    EXPECT_EQ(script, QString::fromLatin1("var QWebChannel = 1; // \xE9"
                                          "\nwindow.webChannel = new QWebChannel(\n\tqt.webChannelTransport,\n"
                                          "\tfunction(channel)\n\t{\n"
                                          "\t\twindow.a = channel.objects.a;\n"
                                          "\t\twindow.b = channel.objects.b;\n"
                                          "\t\twindow.b.start();\n"
                                          "\n\t}\n);\n\t\t"));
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
