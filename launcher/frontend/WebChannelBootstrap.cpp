#include "launcher/frontend/WebChannelBootstrap.h"

#include "foundation/TracedError.h"

#include <QFile>

namespace orv::launcher_ui::internals {

QString webChannelBootstrap(const QString& libraryPath, const frontend_contexts::ContextRegistrations& contexts)
{
    QFile library(libraryPath);
    if (!library.open(QIODevice::ReadOnly)) {
        throw holvex::error_handling::TracedError("Couldn't load Qt's QWebChannel API!");
    }
    // A document gets the objects its origin may reach, which may be none of them, or only some.
    QString assignments;
    for (const auto& [channelName, registration] : contexts) {
        assignments += QStringLiteral("\t\t\t\tif (channel.objects.%1) {\n"
                                      "\t\t\t\t\twindow.%1 = channel.objects.%1;\n")
                           .arg(channelName);
        if (registration.initMethod.hasValue()) {
            assignments += QStringLiteral("\t\t\t\t\twindow.%1.%2();\n").arg(channelName, *registration.initMethod);
        }
        assignments += QStringLiteral("\t\t\t\t}\n");
    }
    QString script = QString::fromLatin1(library.readAll());
    script += QStringLiteral(
                  "\n(function () {\n"
                  "\tfunction connect() {\n"
                  "\t\tif (typeof qt === \"undefined\" || !qt.webChannelTransport) {\n"
                  "\t\t\treturn;\n"
                  "\t\t}\n"
                  "\t\twindow.webChannel = new QWebChannel(\n"
                  "\t\t\tqt.webChannelTransport,\n"
                  "\t\t\tfunction(channel)\n"
                  "\t\t\t{\n%1"
                  "\t\t\t}\n"
                  "\t\t);\n"
                  "\t}\n"
                  "\t// The launcher calls this once the document it lets reach more has loaded.\n"
                  "\tObject.defineProperty(window, \"%2\", { value: connect });\n"
                  "\tconnect();\n"
                  "})();\n")
                  .arg(assignments, QString::fromLatin1(webChannelReconnectFunction));
    return script;
}

} // namespace orv::launcher_ui::internals
