#pragma once
// What the program tests with pages of their own share: a page's placeholders filled in, endpoints
// of the launcher's environment pointed at test servers, a web engine that trusts the servers'
// authority, and the launcher ended at the end.

#include "launcher/app/tests/end-to-end/LauncherMachine.h"
#include "testing/HttpsTestServer.h"

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace launcher_program_test {

/// How often the part occurs in the text, overlapping occurrences counted.
std::size_t occurrences(const std::string& text, const std::string& part);

/// Replaces every "{{name}}" of the page with its value.
std::string fill(std::string page, const std::vector<std::pair<std::string, std::string>>& values);

/// A frontend page that reports itself loaded and then sends the window to the address.
std::string frontendPageGoingTo(const std::string& address);

/// A token service that refuses every sign-in code it is asked to exchange and keeps them, in order.
class RefusedSignInCodes {
public:
    /// Sets the server's handler; the object must outlive the server's requests.
    explicit RefusedSignInCodes(testing_support::HttpsTestServer& tokenService);
    std::vector<std::string> codes() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> codes_;
};

/// Points endpoints of the launcher's environment settings (each still at the closed port the
/// machine gave it) at the given hosts.
void pointEndpoints(const std::vector<std::pair<std::string, std::string>>& endpoints);

/// The environment of a launcher whose web engine trusts the given authority (a PEM file): a home
/// folder with the user's certificate store, which is where the engine looks for added ones.
std::map<std::string, std::string> trustingEnvironment(const LauncherMachine& machine, const std::string& authority);

/// Ends the launcher at the end of a test.
void stop(LauncherMachine& machine, pid_t launcher);

} // namespace launcher_program_test
