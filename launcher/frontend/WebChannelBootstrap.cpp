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
    QString assignments;
    for (const auto& [channelName, registration] : contexts) {
        assignments += QStringLiteral("\t\twindow.%1 = channel.objects.%1;\n").arg(channelName);
        if (registration.initMethod.hasValue()) {
            assignments += QStringLiteral("\t\twindow.%1.%2();\n").arg(channelName, *registration.initMethod);
        }
    }
    QString script = QString::fromLatin1(library.readAll());
    script += QStringLiteral("\nwindow.webChannel = new QWebChannel(\n\tqt.webChannelTransport,\n\tfunction(channel)\n\t"
                             "{\n%1\n\t}\n);\n\t\t")
                  .arg(assignments);
    return script;
}

} // namespace orv::launcher_ui::internals
