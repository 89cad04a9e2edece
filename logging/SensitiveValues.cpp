#include "logging/SensitiveValues.h"

namespace holvex::logging {

const QSet<QString>& sensitiveKeys()
{
    static const QSet<QString> keys{
        QStringLiteral("authorization"), QStringLiteral("refresh_token"), QStringLiteral("access_token"),
        QStringLiteral("accesstoken"),   QStringLiteral("token"),         QStringLiteral("_token"),
        QStringLiteral("hw_token"),      QStringLiteral("email"),         QStringLiteral("client_secret"),
        QStringLiteral("client_id"),     QStringLiteral("password"),      QStringLiteral("login"),
        QStringLiteral("loginuser"),     QStringLiteral("user_id_token"), QStringLiteral("code"),
        QStringLiteral("login_token"),   QStringLiteral("authorization_code"),
    };
    return keys;
}

bool isSensitiveKey(std::string_view key)
{
    // No key name is longer than 18 characters of at most 4 bytes each; a longer text is no key.
    constexpr std::size_t longestKeyBytes = 18 * 4;
    if (key.empty() || key.size() > longestKeyBytes) {
        return false;
    }
    // QString::toLower applies the locale-independent Unicode mapping (QLocale::toLower would not).
    const QString folded = QString::fromUtf8(key.data(), static_cast<int>(key.size())).toLower();
    return sensitiveKeys().contains(folded);
}

} // namespace holvex::logging
