#pragma once
// Seeding the service control manager's table (oslayer/processes/ServiceControl.h), without access checks.

#include "oslayer/processes/ServiceControl.h"

#include <string>

namespace oslayer {

/// Adds or replaces a service entry (stopped, default access list).
void seedService(const ServiceConfig& config);
/// The table as a JSON text, one object per service.
std::string dumpServices();

} // namespace oslayer
