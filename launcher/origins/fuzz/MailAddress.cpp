// What the window hands to the system for any address a page gives: nothing, the web address as
// it was, or a mail address of the recipients and the to, cc, bcc, subject and body fields alone,
// spelled with no separator in its texts and no text a mail program could read as another field,
// that is handed on again as it is.
#include "launcher/origins/FrontendOrigins.h"

#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <cstdlib>

namespace {

bool isPlainMailAddress(const QUrl& address)
{
    static const QRegularExpression plain(
        QStringLiteral("^mailto:[A-Za-z0-9._~%@,-]*(\\?(to|cc|bcc|subject|body)=[A-Za-z0-9._~%@,-]*"
                       "(&(to|cc|bcc|subject|body)=[A-Za-z0-9._~%@,-]*)*)?$"));
    static const QRegularExpression anotherField(QStringLiteral("[?&;#][^?&;#=]*="));
    const QString text = address.toString(QUrl::FullyEncoded);
    if (!plain.match(text).hasMatch()) {
        return false;
    }
    for (const QString& part : text.mid(7).split(QRegularExpression(QStringLiteral("[?&]")))) {
        const QString value = part.mid(part.indexOf(QLatin1Char('=')) + 1);
        if (anotherField.match(QUrl::fromPercentEncoding(value.toUtf8())).hasMatch()) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using orv::launcher_ui::internals::FrontendOrigins;
    const QUrl url(QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    const QUrl address = FrontendOrigins::externalAddress(url);
    if (address.isEmpty()) {
        return 0;
    }
    if (FrontendOrigins::isWebAddress(url)) {
        if (address != url) {
            std::abort();
        }
        return 0;
    }
    if (!FrontendOrigins::isMailAddress(url) || !isPlainMailAddress(address)
        || FrontendOrigins::externalAddress(address) != address) {
        std::abort();
    }
    return 0;
}
