#include "foundation/windows/SleepController.h"

namespace holvex::scheduling {

SleepController::SleepController(QObject* parent) : QObject(parent)
{
    // Queued receivers and signal spies look the argument type up by the name in the signature.
    qRegisterMetaType<std::chrono::seconds>("std::chrono::seconds");
}

} // namespace holvex::scheduling
