#pragma once
// The values every problem report carries that the program gives once, when it initialises the
// problem-report sender (diagnostics/ProblemReportSender.h), and that every report's constructor
// reads.

#include "foundation/Version.h"

#include <string>

namespace holvex::problem_reports {

/// Sets the values; the sender's initialisation calls it, each time it is called.
void setReportFields(std::string applicationType, std::string updateChannel,
                     fundamentals::Version componentVersion, std::string clientId);

/// The values given to initialise; each throws BadOptionalAccess before the first initialise.
fundamentals::Version componentVersion();
std::string clientId();
std::string applicationType();
std::string updateChannel();

} // namespace holvex::problem_reports
