#pragma once
// The key names whose values are secrets or personal data. A log line that writes key-and-value data
// shows the value of such a key only in the shortened form of holvex::fundamentals::abbreviate.

#include <QSet>
#include <QString>

#include <string_view>

namespace holvex::logging {

/// The seventeen sensitive key names, lower case; built once, on first use, and never changed.
const QSet<QString>& sensitiveKeys();

/// True when the whole key, in any letter case, is a sensitive key name. Letter case is folded by
/// the Unicode rules, not the user's locale, so that a Turkish locale still finds "AUTHORIZATION".
bool isSensitiveKey(std::string_view key);

} // namespace holvex::logging
