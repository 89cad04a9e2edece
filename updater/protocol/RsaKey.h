#pragma once
// The holder of a PEM key text: the text is checked when the holder is made and overwritten before
// it is freed. It carries the public key that signed manifests are checked with and the private key
// text that the privileged service shares with us for message authentication.

#include <memory>
#include <string>

struct evp_pkey_st;

namespace holvex::security {

enum class RsaKeyType {
    /// A PEM RSA private key ("RSA PRIVATE KEY" or an unencrypted "PRIVATE KEY").
    Private = 0,
    /// A PEM public key in SubjectPublicKeyInfo form ("PUBLIC KEY") holding an RSA key.
    Public = 1,
};

struct EvpKeyDeleter {
    void operator()(evp_pkey_st* key) const noexcept;
};

/// An OpenSSL key, freed with its owner.
using RsaKeyHandle = std::unique_ptr<evp_pkey_st, EvpKeyDeleter>;

class RsaKey {
public:
    /// Takes the text over and reads it once as a key of the type; the parsed key is dropped at
    /// once. Throws TracedError "Failed to read the key BIO into the RSA object." when the text is
    /// no such key (the text is wiped before the error leaves).
    RsaKey(std::string&& text, RsaKeyType type);
    /// Takes the other key's text; the other holds none afterwards.
    RsaKey(RsaKey&& other) noexcept;
    RsaKey& operator=(RsaKey&& other) noexcept;
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;
    ~RsaKey();

    /// The key text, byte for byte as it was handed in.
    const std::string& text() const noexcept { return text_; }

    /// Overwrites every character in place with a random one from the codes 1 to 127; the length
    /// stays.
    void wipe() noexcept;

private:
    std::string text_;
};

/// Overwrites every character of the text in place with a random one from the codes 1 to 127.
void wipeText(std::string& text) noexcept;

/// Reads a PEM RSA private key; no password is asked for, so an encrypted key does not read.
/// Throws TracedError "Failed to read the key BIO into the RSA object." when the text holds none.
RsaKeyHandle readRsaPrivateKey(const std::string& text);

/// Reads a PEM SubjectPublicKeyInfo public key holding an RSA key. Throws TracedError "Failed to
/// read the key BIO into the RSA object." when the text holds none.
RsaKeyHandle readRsaPublicKey(const std::string& text);

/// readRsaPrivateKey or readRsaPublicKey, after the type.
RsaKeyHandle readRsaKey(const std::string& text, RsaKeyType type);

/// The texts of OpenSSL's queued errors joined with ", ", taking them off the queue.
std::string openSslErrors();

} // namespace holvex::security
