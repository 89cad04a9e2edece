#pragma once
// The launcher's set-up of the process-wide problem-report sender.

namespace orv::launcher {

/// Application type of the launcher's reports and user agent.
inline constexpr const char* launcherApplicationType = "ORVlauncher";

/// Initialises the sender for the launcher (version 2.7.2.46, the update channel of the launcher
/// environment, the launcher's API client) with the send flag, and registers the "User-Agent"
/// header. Its sessions go to the "insights-collector" endpoint in force when each is made, over
/// one TLS context built from the trust store beside the executable on first use.
void initialiseProblemReportSender(bool sendReports);

} // namespace orv::launcher
