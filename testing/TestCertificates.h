#pragma once
// Certificates made at test time: a certificate authority of its own and the server certificates it
// signs, so that TLS tests run against real verification with no key ever stored in the tree.

#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;
struct x509_st;

namespace testing_support {

/// A private key and its certificate, both as PEM text.
struct KeyAndCertificate {
    std::string privateKeyPem;
    std::string certificatePem;
};

/// The names a server certificate states, each exactly as given: its subject's common name and the
/// DNS and IP entries of its subject alternative names (none of either: no such extension).
struct CertificateNames {
    std::string commonName;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
};

/// A self-signed certificate authority with a fresh P-256 key, valid from an hour ago for a day.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& commonName = "ORV Test Authority");

    const std::string& certificatePem() const noexcept { return certificatePem_; }

    /// A server certificate signed by this authority. Every name is a DNS entry of the subject
    /// alternative names and names that are IPv4 or IPv6 addresses are IP entries too; the first
    /// name is the common name.
    KeyAndCertificate issueServerCertificate(const std::vector<std::string>& hostNames = {"127.0.0.1",
                                                                                          "localhost"}) const;
    /// A server certificate signed by this authority that states exactly these names.
    KeyAndCertificate issueNamedCertificate(const CertificateNames& names) const;

    /// Writes the authority's certificate as a PEM trust store (replacing the file).
    void writeTrustStore(const std::string& path) const;

private:
    std::shared_ptr<evp_pkey_st> key_;
    std::shared_ptr<x509_st> certificate_;
    std::string certificatePem_;
};

/// A server certificate signed with its own key (no authority vouches for it), with the names as
/// in TestCertificateAuthority::issueServerCertificate.
KeyAndCertificate selfSignedServerCertificate(const std::vector<std::string>& hostNames = {"127.0.0.1", "localhost"});

} // namespace testing_support
