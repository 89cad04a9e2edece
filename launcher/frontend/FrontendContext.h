#pragma once
// What every object published to the web page shares: the common base, the record by which a
// context names its channel, and the map of all records that the browser window walks.
// Every context lives on the main thread, the Qt application's, which is the web channel's too: the
// page's calls, property reads and signals reach it there, and the launcher's own objects use it
// from there.

#include "foundation/Optional.h"

#include <QObject>
#include <QString>

#include <map>
#include <utility>

namespace orv::frontend_contexts {

struct ContextRegistration {
    /// The name on the web channel and of the page's window property.
    QString channelName;
    /// The context itself; not owned.
    QObject* contextObject = nullptr;
    /// The slot the page calls once the channel is ready; empty for every context but one.
    holvex::fundamentals::Optional<QString> initMethod;
};

/// Channel name to registration, in QString order.
using ContextRegistrations = std::map<QString, ContextRegistration>;

/// A context's meta-object carries nothing but its class name, so the page sees only what the
/// concrete context declares; the name lets the main window find its contexts among its children.
class FrontendContext : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual ContextRegistration registration() = 0;
};

/// The property pattern of every context: stores the value and calls `notify` with the stored value,
/// only when it differs from the stored one (the type's own equality).
template <typename Value, typename Notify>
void updateProperty(Value& stored, Value value, Notify notify)
{
    if (value != stored) {
        stored = std::move(value);
        notify(stored);
    }
}

/// The registrations of the owner's FrontendContext children (any depth), keyed by channel name.
ContextRegistrations collectContextRegistrations(const QObject& owner);

} // namespace orv::frontend_contexts
