#include "oslayer/CodeSigning.h"

#include "oslayer/CodeSigningInternal.h"
#include "oslayer/MachineSeeds.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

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

void freeCertificates(STACK_OF(X509) * certificates)
{
    sk_X509_pop_free(certificates, X509_free);
}

bool isRegularFile(const std::string& path, std::uintmax_t maxSize)
{
    std::error_code error;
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

ErrorCode trustFailure(ErrorCode code) noexcept
{
    ERR_clear_error();
    setLastError(code);
    return code;
}

} // namespace

std::string signatureFileOf(const std::string& file)
{
    return file + signatureSuffix;
}

bool querySignerCertificate(const std::string& file, SignerCertificate& signer) noexcept
{
    try {
        CmsPtr cms = readSignature(file);
        if (!cms) {
            return false;
        }
        // The first signer's certificate, matched by its issuer and serial among those carried.
        STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
        STACK_OF(X509)* carried = CMS_get1_certs(cms.get());
        std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertificates>> owned(carried);
        if (infos == nullptr || sk_CMS_SignerInfo_num(infos) == 0 || carried == nullptr) {
            setLastError(CRYPT_E_BAD_MSG);
            return false;
        }
        CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, 0);
        for (int i = 0; i < sk_X509_num(carried); ++i) {
            X509* certificate = sk_X509_value(carried, i);
            if (CMS_SignerInfo_cert_cmp(info, certificate) == 0) {
                signer.subject = simpleDisplayName(X509_get_subject_name(certificate));
                signer.issuer = simpleDisplayName(X509_get_issuer_name(certificate));
                const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
                signer.serialNumber.assign(ASN1_STRING_get0_data(serial),
                                           ASN1_STRING_get0_data(serial) + ASN1_STRING_length(serial));
                setLastError(ERROR_SUCCESS);
                return true;
            }
        }
        setLastError(static_cast<ErrorCode>(CRYPT_E_NO_MATCH));
        return false;
    } catch (const std::exception&) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

ErrorCode verifyFileTrust(const std::string& file) noexcept
{
    CmsPtr cms = readSignature(file);
    if (!cms) {
        return trustFailure(TRUST_E_NOSIGNATURE);
    }
    const std::string root = codeSigningTrustRoot();
    StorePtr store(X509_STORE_new());
    if (root.empty() || !store || X509_STORE_load_file(store.get(), root.c_str()) != 1) {
        return trustFailure(CERT_E_UNTRUSTEDROOT);
    }
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    if (!isRegularFile(file, UINTMAX_MAX)) {
        return trustFailure(TRUST_E_NOSIGNATURE);
    }
    BioPtr content(BIO_new_file(file.c_str(), "rb"));
    if (!content) {
        return trustFailure(TRUST_E_NOSIGNATURE);
    }
    BioPtr sink(BIO_new(BIO_s_null()));
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), sink.get(), CMS_BINARY) == 1) {
        setLastError(ERROR_SUCCESS);
        return 0;
    }
    const unsigned long error = ERR_peek_last_error();
    if (ERR_GET_LIB(error) == ERR_LIB_CMS && ERR_GET_REASON(error) == CMS_R_CERTIFICATE_VERIFY_ERROR) {
        return trustFailure(CERT_E_CHAINING);
    }
    return trustFailure(TRUST_E_BAD_DIGEST);
}

std::string codeSigningTrustRoot()
{
    auto document = seeds::readSeed(internal::codeSigningSeed);
    return document ? document->optValue<std::string>(internal::trustRootMember, "") : std::string();
}

} // namespace oslayer
