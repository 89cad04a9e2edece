#pragma once
// The backend of the launcher demonstration, on loopback: one HTTPS server, with an authority made
// for the run, that plays the services the launcher talks to while a user signs in and plays. The
// token service exchanges the run's authorization code (and the refresh tokens it issued) for
// tokens of one demo user, the user-information service answers that user to its access token, the
// API status says "online", and the event collector and the reward services accept what they get.
// Every value it hands out is made for the run; nothing is a real credential.

#include "testing/HttpsTestServer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace launcher_demo {

/// The one user the token service signs in.
struct DemoUser {
    std::uint64_t id = 0;
    std::string name;
    std::string email;
};

class DemoBackend {
public:
    DemoBackend();
    ~DemoBackend();
    DemoBackend(const DemoBackend&) = delete;
    DemoBackend& operator=(const DemoBackend&) = delete;

    /// "127.0.0.1:<port>", the host every endpoint the backend plays is pointed at.
    std::string hostAndPort() const;
    /// A PEM file with the certificate of the run's authority.
    const std::string& trustStorePath() const;
    /// The code the page signs in with; random for each run.
    const std::string& authorizationCode() const;
    const DemoUser& user() const;

    /// The endpoint keys of the backend's services (keys of environment.json's "endpoints").
    static const std::vector<std::string>& endpointKeys();

    /// What the backend answered since the last call, one readable line per request, in order.
    /// No token or secret appears in them.
    std::vector<std::string> takeEvents();

private:
    struct State;

    std::shared_ptr<State> state_;
    testing_support::HttpsTestServer server_;
};

} // namespace launcher_demo
