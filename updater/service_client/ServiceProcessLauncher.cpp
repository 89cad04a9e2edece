/*
 * Hands the base launcher a factory that builds a new ClientServiceInterface on every call, so the
 * elevators it makes are separate objects with separate owners.
 */
#include "updater/service_client/ServiceProcessLauncher.h"

#include "updater/service_client/ClientServiceInterface.h"

namespace holvex::service_message_interchange {

ServiceProcessLauncher::ServiceProcessLauncher()
    : ElevateableProcessLauncher([]() -> std::unique_ptr<operating_system::ProcessElevator> {
          return std::make_unique<ClientServiceInterface>();
      })
{
}

ServiceProcessLauncher::~ServiceProcessLauncher() = default;

} // namespace holvex::service_message_interchange
