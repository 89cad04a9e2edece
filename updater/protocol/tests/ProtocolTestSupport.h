#pragma once
// Keys made at test time and byte helpers for the protocol tests.

#include "updater/protocol/RsaKey.h"

#include <string>

namespace protocol_test_support {

/// A 2048-bit RSA key made once per test run: its private half as a PEM "PRIVATE KEY" text and
/// its public half as a PEM "PUBLIC KEY" text.
struct TestKeyPair {
    std::string privatePem;
    std::string publicPem;
};
const TestKeyPair& testRsaKeys();

/// A PEM private key of another kind (a P-256 key), made once per test run.
const std::string& testEcPrivateKeyPem();

/// The shared key holder over the test key's private text.
holvex::security::RsaKey sharedTestKey();

/// Makes the process's Qt application once, for queued signals; later calls do nothing.
void ensureCoreApplication();

/// The bytes written as hexadecimal pairs separated by spaces ("08 04 10 01").
std::string bytes(const std::string& hexPairs);

/// The bytes as hexadecimal pairs separated by spaces, upper case.
std::string hex(const std::string& data);

} // namespace protocol_test_support
