/*
 * Builds P-256 keys and X.509 certificates in memory with OpenSSL and hands them out as PEM text.
 * An authority signs itself once in its constructor, and its key and certificate then sign each
 * server certificate it issues; the self-signed kind takes the same path with no issuer. In both
 * cases newCertificate() fills in the common fields, the issuer name and extensions follow, and
 * the signature comes last because it covers all of them. Any OpenSSL call that fails a check()
 * ends in an exception from fail().
 */
#include "testing/TestCertificates.h"

#include "testing/FileContents.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>


#include <arpa/inet.h>

#include <cstdint>
#include <stdexcept>

namespace testing_support {

namespace {

// Reports the earliest error in OpenSSL's queue for this thread, then empties the queue so that a
// later failure does not report a leftover.
[[noreturn]] void fail(const std::string& what)
{
    std::string text = "Test certificate generation failed: " + what;
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += " (";
        text += buffer;
        text += ")";
    }
    ERR_clear_error();
    throw std::runtime_error(text);
}

// Hands the pointer back, so a creating call can be checked inside the expression that takes
// ownership of it.
template <typename T>
T* check(T* pointer, const char* what)
{
    if (pointer == nullptr) {
        fail(what);
    }
    return pointer;
}

// OpenSSL reports failure as 0 or a negative number. A comparison passed in, such as "!= nullptr",
// arrives as 0 or 1 and fits the same test.
void check(int result, const char* what)
{
    if (result <= 0) {
        fail(what);
    }
}

// The deleter is stored in the shared_ptr, so the header can hold the key with no more than a
// forward declaration of its type.
std::shared_ptr<EVP_PKEY> newKey()
{
    return std::shared_ptr<EVP_PKEY>(check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "key generation"),
                                     EVP_PKEY_free);
}

std::string keyPem(EVP_PKEY* key)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(check(BIO_new(BIO_s_mem()), "BIO_new"), BIO_free);
    // No cipher and no passphrase: the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "writing the key");
    char* data = nullptr;
    // data points into the BIO's own memory, so the text is copied out before the BIO is freed on
    // return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string toCertificatePem(X509* certificate)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(check(BIO_new(BIO_s_mem()), "BIO_new"), BIO_free);
    check(PEM_write_bio_X509(bio.get(), certificate), "writing the certificate");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    // Values such as "hash" and "keyid:always" are worked out from the two certificates in this
    // context. The subject's public key, and for "keyid" the issuer's key identifier, must
    // therefore be in place before the call.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = check(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()), "extension");
    const int added = X509_add_ext(certificate, extension, -1);
    // X509_add_ext() stores a copy, so this one is freed in either case, and before check() can
    // throw.
    X509_EXTENSION_free(extension);
    check(added, "adding an extension");
}

/// A certificate with a random serial, the subject's common name and the public key, valid from an
/// hour ago for a day; not yet signed.
std::shared_ptr<X509> newCertificate(const std::string& commonName, EVP_PKEY* publicKey)
{
    std::shared_ptr<X509> certificate(check(X509_new(), "X509_new"), X509_free);
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    check(X509_set_version(certificate.get(), 2), "version");
    std::uint64_t serial = 0;
    check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial), "serial");
    // The shift clears the top bit, leaving at most 63 bits: a positive number that fits in eight
    // bytes without a leading zero byte.
    check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), serial >> 1), "serial");
    // Both offsets are seconds from now, -3600 and 86400, so the window spans 25 hours. The hour
    // in the past lets a clock that runs a little behind accept the certificate.
    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr, "validity");
    check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600) != nullptr, "validity");
    X509_NAME* name = X509_get_subject_name(certificate.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("ORV Tests"),
                                     -1, -1, 0),
          "subject");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0),
          "subject");
    check(X509_set_pubkey(certificate.get(), publicKey), "public key");
    return certificate;
}

bool isIpAddress(const std::string& name)
{
    // Sized for IPv6, 16 bytes, which also holds the 4 bytes of an IPv4 address; the parsed bytes
    // themselves are not used.
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

} // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) : key_(newKey())
{
    certificate_ = newCertificate(commonName, key_.get());
    check(X509_set_issuer_name(certificate_.get(), X509_get_subject_name(certificate_.get())), "issuer");
    addExtension(certificate_.get(), certificate_.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate_.get(), certificate_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Issued certificates point back to this identifier through their authority key identifier.
    addExtension(certificate_.get(), certificate_.get(), NID_subject_key_identifier, "hash");
    // X509_sign() returns the signature's length, so any positive result passes the check.
    check(X509_sign(certificate_.get(), key_.get(), EVP_sha256()), "signing");
    certificatePem_ = toCertificatePem(certificate_.get());
}

namespace {

/// A server certificate with the names, issued by the issuer's certificate and signed with its key;
/// a null issuer certificate makes it self-signed (signed with its own key).
KeyAndCertificate serverCertificate(const CertificateNames& names, X509* issuer, EVP_PKEY* issuerKey)
{
    const std::shared_ptr<EVP_PKEY> key = newKey();
    const std::shared_ptr<X509> certificate = newCertificate(names.commonName, key.get());
    // The certificate becomes its own issuer; the raw pointers stay valid because key and
    // certificate live until the return.
    if (issuer == nullptr) {
        issuer = certificate.get();
        issuerKey = key.get();
    }
    check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer)), "issuer");
    std::string alternativeNames;
    const auto addName = [&](const char* kind, const std::string& name) {
        alternativeNames += alternativeNames.empty() ? "" : ",";
        alternativeNames += kind + name;
    };
    for (const std::string& name : names.dnsNames) {
        addName("DNS:", name);
    }
    for (const std::string& address : names.ipAddresses) {
        addName("IP:", address);
    }
    addExtension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(certificate.get(), issuer, NID_ext_key_usage, "serverAuth");
    if (!alternativeNames.empty()) {
        addExtension(certificate.get(), issuer, NID_subject_alt_name, alternativeNames);
    }
    // "keyid:always" needs an issuer with a subject key identifier. The authority has one; a
    // self-signed server certificate is given none here.
    if (issuer != certificate.get()) {
        addExtension(certificate.get(), issuer, NID_authority_key_identifier, "keyid:always");
    }
    check(X509_sign(certificate.get(), issuerKey, EVP_sha256()), "signing");
    return {keyPem(key.get()), toCertificatePem(certificate.get())};
}

/// Every host name as a DNS entry, those that are addresses as IP entries too, the first as the
/// common name.
CertificateNames namesOf(const std::vector<std::string>& hostNames)
{
    // Checked first because front() needs an element.
    if (hostNames.empty()) {
        throw std::invalid_argument("A server certificate needs at least one host name.");
    }
    CertificateNames names{hostNames.front(), hostNames, {}};
    for (const std::string& name : hostNames) {
        if (isIpAddress(name)) {
            names.ipAddresses.push_back(name);
        }
    }
    return names;
}

} // namespace

KeyAndCertificate TestCertificateAuthority::issueServerCertificate(const std::vector<std::string>& hostNames) const
{
    return serverCertificate(namesOf(hostNames), certificate_.get(), key_.get());
}

KeyAndCertificate TestCertificateAuthority::issueNamedCertificate(const CertificateNames& names) const
{
    // Bypasses namesOf(), so an address listed under dnsNames gets no IP entry unless ipAddresses
    // names it too.
    return serverCertificate(names, certificate_.get(), key_.get());
}

KeyAndCertificate selfSignedServerCertificate(const std::vector<std::string>& hostNames)
{
    return serverCertificate(namesOf(hostNames), nullptr, nullptr);
}

void TestCertificateAuthority::writeTrustStore(const std::string& path) const
{
    writeFile(path, certificatePem_);
}

} // namespace testing_support
