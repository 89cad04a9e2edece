/*
 * Makes the service's types known to Qt on construction, so that queued signals can carry them.
 */
#include "updater/protocol/AbstractCommServiceInterface.h"

namespace holvex::service_message_interchange {

AbstractCommServiceInterface::AbstractCommServiceInterface(QObject* parent) : QObject(parent)
{
    registerCommServiceMetaTypes();
}

AbstractCommServiceInterface::~AbstractCommServiceInterface() = default;

} // namespace holvex::service_message_interchange
