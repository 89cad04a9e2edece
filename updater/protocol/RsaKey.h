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
    /// Takes the text over and reads it once as a key of the type. A private key's parsed form is
    /// dropped at once; a public key's, which is no secret, is kept (publicKey()), so that each check
    /// made with it does not read the text again. Throws TracedError "Failed to read the key BIO into
    /// the RSA object." when the text is no such key (the text is wiped before the error leaves).
    RsaKey(std::string&& text, RsaKeyType type);
    /// Takes the other key's text and parsed public key; the other holds neither afterwards.
    RsaKey(RsaKey&& other) noexcept;
    RsaKey& operator=(RsaKey&& other) noexcept;
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;
    ~RsaKey();

    /// The key text, byte for byte as it was handed in.
    const std::string& text() const noexcept { return text_; }

    /// The parsed key of a Public key; null for a Private one and for a key moved from.
    evp_pkey_st* publicKey() const noexcept { return publicKey_.get(); }

    /// Overwrites every character in place with a random one from the codes 1 to 127; the length
    /// stays.
    void wipe() noexcept;

private:
    std::string text_;
    RsaKeyHandle publicKey_;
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
