#pragma once
// The network side of the component manager as the updater program wires it: the manifest client
// and the component updaters over the program's HTTP client.

#include "updater/app/ComponentManager.h"

namespace orv::updater_components {

ComponentManagerServices makeComponentManagerServices(const holvex::updater_shared::IUpdaterConfiguration& configuration);

} // namespace orv::updater_components
