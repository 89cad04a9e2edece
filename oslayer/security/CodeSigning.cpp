/*
 * Reads the detached CMS signature beside a file and either reports who signed or judges whether
 * to trust it. Both paths parse through readSignature; querySignerCertificate then only extracts
 * names and serial, while verifyFileTrust checks the signed bytes first and passes each signer to
 * signerTrust. That step settles the check time, from a verified timestamp or else the machine's
 * clock, before it walks the chain. The trust root and the clock come from a seed document that is
 * read again at each call.
 */
#include "oslayer/security/CodeSigning.h"

#include "oslayer/security/CodeSigningInternal.h"
#include "oslayer/machine/MachineSeeds.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <memory>

namespace oslayer {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* value) const noexcept { Free(value); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using TimeStampInfoPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>>;
using TimeStampCheckPtr = std::unique_ptr<TS_VERIFY_CTX, Deleter<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;

// Gives the stack release the one-argument shape Deleter needs; CMS_get1_certs hands out a
// reference per certificate, so the elements are released with the stack.
void freeCertificates(STACK_OF(X509) * certificates)
{
    sk_X509_pop_free(certificates, X509_free);
}
using CertificatesPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertificates>>;

bool isRegularFile(const std::string& path, std::uintmax_t maxSize)
{
    std::error_code error;
    // symlink_status does not follow links, so a symbolic link is refused even when it leads to a
    // regular file.
    const auto status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::is_regular_file(status)) {
        return false;
    }
    const auto size = std::filesystem::file_size(path, error);
    return !error && size <= maxSize;
}

/// The signature structure, or nothing with the last error set.
CmsPtr readSignature(const std::string& file)
{
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const std::string signature = signatureFileOf(file);
    if (!isRegularFile(signature, maxSignatureFileSize)) {
        setLastError(CRYPT_E_NO_MATCH);
        return nullptr;
    }
    BioPtr in(BIO_new_file(signature.c_str(), "rb"));
    CmsPtr cms(in ? d2i_CMS_bio(in.get(), nullptr) : nullptr);
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        ERR_clear_error();
        setLastError(CRYPT_E_BAD_MSG);
        return nullptr;
    }
    return cms;
}

std::string simpleDisplayName(const X509_NAME* name)
{
    // Searching from -1 finds the first common name; a name without one, or one that cannot be
    // converted, falls through to the one-line form, cut to fit 512 bytes.
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index >= 0) {
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, data);
        if (length >= 0) {
            std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
            OPENSSL_free(utf8);
            return text;
        }
    }
    char buffer[512];
    X509_NAME_oneline(name, buffer, sizeof buffer);
    return buffer;
}

std::string distinguishedName(const X509_NAME* name)
{
    // UTF-8 as it stands instead of escaped bytes; every string type converted to UTF-8 first, so a
    // renewal that encodes the same name in another string type names the same subject.
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        throw std::bad_alloc();
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// OpenSSL's error queue outlives the call on this thread, so it is emptied here to keep later
// OpenSSL users from meeting stale entries.
ErrorCode trustFailure(ErrorCode code) noexcept
{
    ERR_clear_error();
    setLastError(code);
    return code;
}

/// The trust roots, with the check time set on the store (chains checked through it inherit it),
/// or nothing when no root can be read.
StorePtr trustStore(const std::string& rootFile, std::optional<std::int64_t> checkTime = std::nullopt)
{
    // Each call builds a fresh store, because a check time set on a shared one would carry over
    // from the timestamp check to the signer check.
    StorePtr store(X509_STORE_new());
    if (rootFile.empty() || !store || X509_STORE_load_file(store.get(), rootFile.c_str()) != 1) {
        return nullptr;
    }
    if (checkTime) {
        X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), static_cast<time_t>(*checkTime));
    }
    return store;
}

std::optional<std::int64_t> secondsSince1970(const ASN1_TIME* time)
{
    TimePtr epoch(ASN1_TIME_set(nullptr, 0));
    int days = 0;
    int seconds = 0;
    if (!epoch || time == nullptr || ASN1_TIME_diff(&days, &seconds, epoch.get(), time) != 1) {
        return std::nullopt;
    }
    // ASN1_TIME_diff splits the distance into days and leftover seconds of the same sign:
    // 1970-01-02 00:00:10 gives 1 and 10, hence 86410.
    return std::int64_t{days} * 86400 + seconds;
}

/// The time that a trusted time-stamping authority vouches the signer's signature existed at, when
/// the signer info carries a timestamp token that passes every check; nothing otherwise.
std::optional<std::int64_t> trustedSigningTime(CMS_SignerInfo* info, const std::string& rootFile)
{
    const int index = CMS_unsigned_get_attr_by_NID(info, NID_id_smime_aa_timeStampToken, -1);
    if (index < 0) {
        return std::nullopt;
    }
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(info, index), 0);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE) {
        return std::nullopt;
    }
    const unsigned char* der = value->value.sequence->data;
    Pkcs7Ptr token(d2i_PKCS7(nullptr, &der, value->value.sequence->length));
    TimeStampInfoPtr stamp(token ? PKCS7_to_TS_TST_INFO(token.get()) : nullptr);
    const std::optional<std::int64_t> stampedAt =
        stamp ? secondsSince1970(TS_TST_INFO_get_time(stamp.get())) : std::nullopt;
    if (!stampedAt) {
        return std::nullopt;
    }
    // The authority's own certificate is judged as of the time it stamped: a timestamp outlives the
    // authority's certificate as it outlives the signer's.
    StorePtr store = trustStore(rootFile, *stampedAt);
    const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(info);
    TimeStampCheckPtr check(TS_VERIFY_CTX_new());
    BioPtr stamped(BIO_new_mem_buf(signature->data, signature->length));
    if (!store || !check || !stamped) {
        return std::nullopt;
    }
    // The context owns the store and the data from here on.
    TS_VERIFY_CTX_set_flags(check.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    TS_VERIFY_CTX_set_store(check.get(), store.release());
    TS_VERIFY_CTX_set_data(check.get(), stamped.release());
    // TS_VFY_DATA hashes the signer's signature value and compares it with the token's imprint, so
    // a token made for another signature fails here. Only past this point does the time read
    // earlier count.
    if (TS_RESP_verify_token(check.get(), token.get()) != 1) {
        return std::nullopt;
    }
    return stampedAt;
}

bool outsideValidity(int error)
{
    return error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID;
}

/// Lets the chain's check go on past a certificate outside its validity, noting it, so that a chain
/// that is unsound as well reports that first.
int noteValidityAndGoOn(int ok, X509_STORE_CTX* context)
{
    // Returning 1 makes OpenSSL carry on, so a chain whose sole problem is its dates still
    // verifies and the flag is what records it; any other error keeps its 0 and ends the check.
    if (ok == 0 && outsideValidity(X509_STORE_CTX_get_error(context))) {
        *static_cast<bool*>(X509_STORE_CTX_get_app_data(context)) = true;
        return 1;
    }
    return ok;
}

bool signsCode(X509* certificate)
{
    // OpenSSL reports all usage bits as set when an extension is absent, so the presence flags are
    // tested too; without them a certificate lacking both extensions would pass.
    const std::uint32_t extensions = X509_get_extension_flags(certificate);
    return (extensions & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) != 0 &&
           (extensions & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE) != 0;
}

/// The trust in one signer whose signature already verified.
ErrorCode signerTrust(CMS_SignerInfo* info, STACK_OF(X509) * carried, const std::string& rootFile,
                      std::int64_t machineTime)
{
    // CMS_verify attaches the signer's certificate to the info, so this must run after it; the
    // pointer is borrowed and not freed here.
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(info, nullptr, &signer, nullptr, nullptr);
    StorePtr store = trustStore(rootFile);
    StoreContextPtr context(X509_STORE_CTX_new());
    if (signer == nullptr || !store || !context || X509_STORE_CTX_init(context.get(), store.get(), signer, carried) != 1) {
        return CERT_E_CHAINING;
    }
    // A certificate valid until 2020, stamped in 2019 and checked in 2024 is judged as of 2019 and
    // passes; if the timestamp does not verify, 2024 applies and the result is CERT_E_EXPIRED.
    const std::int64_t checkTime = trustedSigningTime(info, rootFile).value_or(machineTime);
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context.get()), static_cast<time_t>(checkTime));
    bool outOfValidity = false;
    // The callback writes through this address, so the flag must live until X509_verify_cert
    // returns.
    X509_STORE_CTX_set_app_data(context.get(), &outOfValidity);
    X509_STORE_CTX_set_verify_cb(context.get(), noteValidityAndGoOn);
    if (X509_verify_cert(context.get()) != 1) {
        return CERT_E_CHAINING;
    }
    if (!signsCode(signer)) {
        return CERT_E_WRONG_USAGE;
    }
    // Dates come last: an expired certificate without the code-signing usage reports
    // CERT_E_WRONG_USAGE, not CERT_E_EXPIRED.
    return outOfValidity ? CERT_E_EXPIRED : 0;
}

} // namespace

std::string signatureFileOf(const std::string& file)
{
    return file + signatureSuffix;
}

// Identifies the signer without checking the signature or the chain, which is verifyFileTrust's
// work. The contents of signer are meaningful only after true.
bool querySignerCertificate(const std::string& file, SignerCertificate& signer) noexcept
{
    try {
        CmsPtr cms = readSignature(file);
        if (!cms) {
            return false;
        }
        // The first signer's certificate, matched by its issuer and serial among those carried.
        STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
        CertificatesPtr carried(CMS_get1_certs(cms.get()));
        if (infos == nullptr || sk_CMS_SignerInfo_num(infos) == 0 || !carried) {
            setLastError(CRYPT_E_BAD_MSG);
            return false;
        }
        CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, 0);
        for (int i = 0; i < sk_X509_num(carried.get()); ++i) {
            X509* certificate = sk_X509_value(carried.get(), i);
            if (CMS_SignerInfo_cert_cmp(info, certificate) == 0) {
                signer.subject = simpleDisplayName(X509_get_subject_name(certificate));
                signer.issuer = simpleDisplayName(X509_get_issuer_name(certificate));
                signer.distinguishedName = distinguishedName(X509_get_subject_name(certificate));
                const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
                // OpenSSL keeps the magnitude without DER's leading zero byte, so serial 128
                // becomes the single byte 0x80.
                signer.serialNumber.assign(ASN1_STRING_get0_data(serial),
                                           ASN1_STRING_get0_data(serial) + ASN1_STRING_length(serial));
                setLastError(ERROR_SUCCESS);
                return true;
            }
        }
        // The signature exists but does not carry its signer's certificate; the caller sees the
        // same code as for a missing signature file.
        setLastError(static_cast<ErrorCode>(CRYPT_E_NO_MATCH));
        return false;
    } catch (const std::exception&) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

ErrorCode verifyFileTrust(const std::string& file) noexcept
{
    try {
        CmsPtr cms = readSignature(file);
        if (!cms) {
            // Replaces the finer code that readSignature left, so a missing file, a missing
            // signature and a malformed structure all end as TRUST_E_NOSIGNATURE.
            return trustFailure(TRUST_E_NOSIGNATURE);
        }
        const std::string root = codeSigningTrustRoot();
        // Loaded only as a probe and dropped at once, so that an unreadable root is reported as
        // such; signerTrust loads its own and would answer CERT_E_CHAINING.
        if (!trustStore(root)) {
            return trustFailure(CERT_E_UNTRUSTEDROOT);
        }
        if (!isRegularFile(file, UINTMAX_MAX)) {
            return trustFailure(TRUST_E_NOSIGNATURE);
        }
        BioPtr content(BIO_new_file(file.c_str(), "rb"));
        if (!content) {
            return trustFailure(TRUST_E_NOSIGNATURE);
        }
        // The signatures over the bytes first; each signer's chain, usage and time after.
        BioPtr sink(BIO_new(BIO_s_null()));
        // The content is detached, so it is supplied here and read through into a null sink just
        // to compute the digests. CMS_NO_SIGNER_CERT_VERIFY leaves the chains to signerTrust; a
        // signer whose certificate is not carried also fails here, as TRUST_E_BAD_DIGEST.
        if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), sink.get(),
                       CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
            return trustFailure(TRUST_E_BAD_DIGEST);
        }
        const std::int64_t machineTime = seededCodeSigningTime().value_or(static_cast<std::int64_t>(std::time(nullptr)));
        CertificatesPtr carried(CMS_get1_certs(cms.get()));
        STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
        for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
            // The first failing signer decides the result; a good signature does not make up for a
            // bad one beside it.
            const ErrorCode trust = signerTrust(sk_CMS_SignerInfo_value(infos, i), carried.get(), root, machineTime);
            if (trust != 0) {
                return trustFailure(trust);
            }
        }
        ERR_clear_error();
        setLastError(ERROR_SUCCESS);
        return 0;
    } catch (const std::exception&) {
        // A damaged seed document: no trust root can be told.
        return trustFailure(CERT_E_UNTRUSTEDROOT);
    }
}

// A missing document and a missing key both give the empty string, which trustStore turns into no
// store and verifyFileTrust into CERT_E_UNTRUSTEDROOT.
std::string codeSigningTrustRoot()
{
    auto document = seeds::readSeed(internals::codeSigningSeed);
    return document ? document->optValue<std::string>(internals::trustRootMember, "") : std::string();
}

std::optional<std::int64_t> seededCodeSigningTime()
{
    auto document = seeds::readSeed(internals::codeSigningSeed);
    // An absent document or key yields nothing, which stays distinct from a seeded 0, the start of
    // 1970.
    if (!document || !document->has(internals::clockMember)) {
        return std::nullopt;
    }
    return document->getValue<Poco::Int64>(internals::clockMember);
}

} // namespace oslayer
