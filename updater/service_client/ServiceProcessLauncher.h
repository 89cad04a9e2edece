#pragma once
// The launcher of the updater's follow-up runs: elevated starts go through the privileged client
// service, each operation with a client of its own.
#include "updater/service_client/ElevateableProcessLauncher.h"

namespace holvex::service_message_interchange {

class ServiceProcessLauncher : public operating_system::ElevateableProcessLauncher {
    Q_OBJECT

public:
    ServiceProcessLauncher();
    ~ServiceProcessLauncher() override;
};

} // namespace holvex::service_message_interchange
