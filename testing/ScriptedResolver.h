#pragma once
// Name lookups scripted by a test: a program that links this file answers the host's name lookups
// (getaddrinfo, whoever calls it: Poco's DNS, the programs' own code) from the script while one
// lives, and from the system's resolver for every name the script does not know. A name can stall,
// as behind a resolver that never answers, or resolve to addresses of the test's choosing, so that
// what a client does with a slow lookup or with several addresses of one name is seen through its
// real code.

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

class ScriptedResolver {
public:
    /// Only one script lives at a time.
    ScriptedResolver();
    /// Ends the script: stalled lookups go on and fail as a name that does not resolve.
    ~ScriptedResolver();
    ScriptedResolver(const ScriptedResolver&) = delete;
    ScriptedResolver& operator=(const ScriptedResolver&) = delete;

    /// Lookups of the name wait until the script ends, then fail.
    void stall(const std::string& name);
    /// Lookups of the name resolve at once to the addresses (numeric IPv4 or IPv6), in this order.
    void resolve(const std::string& name, std::vector<std::string> addresses);
    /// Lookups of the name resolve to the addresses once the pause has passed, as behind a slow
    /// resolver; one still waiting when the script ends fails as a stalled one does.
    void resolveAfter(const std::string& name, std::chrono::milliseconds pause, std::vector<std::string> addresses);
    /// Lookups of the name that were made so far.
    int lookups(const std::string& name) const;
};

} // namespace testing_support
