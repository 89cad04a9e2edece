#include "testing/CodeSigningFixtures.h"

#include "testing/FileContents.h"
#include "testing/ToolRunner.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <unistd.h>

namespace testing_support {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* value) const noexcept { Free(value); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using RequestPtr = std::unique_ptr<TS_REQ, Deleter<TS_REQ, TS_REQ_free>>;
using ImprintPtr = std::unique_ptr<TS_MSG_IMPRINT, Deleter<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>>;
using AlgorithmPtr = std::unique_ptr<X509_ALGOR, Deleter<X509_ALGOR, X509_ALGOR_free>>;
using ResponderPtr = std::unique_ptr<TS_RESP_CTX, Deleter<TS_RESP_CTX, TS_RESP_CTX_free>>;
using ResponsePtr = std::unique_ptr<TS_RESP, Deleter<TS_RESP, TS_RESP_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

template <typename T>
T required(T value, const char* what)
{
    if (!value) {
        throw std::runtime_error(std::string("timestamp fixture: ") + what + " failed");
    }
    return value;
}

CmsPtr readSignature(const std::string& file)
{
    BioPtr in(required(BIO_new_file((file + ".sig").c_str(), "rb"), "opening the signature"));
    return CmsPtr(required(d2i_CMS_bio(in.get(), nullptr), "reading the signature"));
}

CMS_SignerInfo* firstSigner(CMS_ContentInfo* cms)
{
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    return required(infos != nullptr && sk_CMS_SignerInfo_num(infos) > 0 ? sk_CMS_SignerInfo_value(infos, 0) : nullptr,
                    "finding the signer");
}

int stampedTime(TS_RESP_CTX*, void* data, long* seconds, long* microseconds)
{
    *seconds = *static_cast<const long*>(data);
    *microseconds = 0;
    return 1;
}

/// The DER timestamp token of the authority over the bytes, stamped at the time.
std::string timestampToken(const std::string& certificateFile, const std::string& keyFile,
                           const ASN1_OCTET_STRING* stamped, long time)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    required(EVP_Digest(stamped->data, static_cast<std::size_t>(stamped->length), digest, &digestLength, EVP_sha256(),
                        nullptr),
             "hashing the signature");
    AlgorithmPtr algorithm(required(X509_ALGOR_new(), "an algorithm"));
    X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
    ImprintPtr imprint(required(TS_MSG_IMPRINT_new(), "an imprint"));
    required(TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()), "setting the imprint's algorithm");
    required(TS_MSG_IMPRINT_set_msg(imprint.get(), digest, static_cast<int>(digestLength)), "setting the imprint");
    RequestPtr request(required(TS_REQ_new(), "a request"));
    required(TS_REQ_set_version(request.get(), 1), "setting the request's version");
    required(TS_REQ_set_msg_imprint(request.get(), imprint.get()), "setting the request's imprint");
    required(TS_REQ_set_cert_req(request.get(), 1), "asking for the certificate");
    BioPtr requestBytes(required(BIO_new(BIO_s_mem()), "a request buffer"));
    required(i2d_TS_REQ_bio(requestBytes.get(), request.get()), "writing the request");

    BioPtr certificateIn(required(BIO_new_file(certificateFile.c_str(), "rb"), "opening the certificate"));
    X509Ptr certificate(required(PEM_read_bio_X509(certificateIn.get(), nullptr, nullptr, nullptr), "the certificate"));
    BioPtr keyIn(required(BIO_new_file(keyFile.c_str(), "rb"), "opening the key"));
    KeyPtr key(required(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr), "the key"));
    ObjectPtr policy(required(OBJ_txt2obj("1.3.6.1.4.1.55555.7.1", 1), "the policy"));
    ResponderPtr responder(required(TS_RESP_CTX_new(), "a responder"));
    required(TS_RESP_CTX_set_signer_cert(responder.get(), certificate.get()), "setting the authority");
    required(TS_RESP_CTX_set_signer_key(responder.get(), key.get()), "setting the authority's key");
    required(TS_RESP_CTX_set_signer_digest(responder.get(), EVP_sha256()), "setting the digest");
    required(TS_RESP_CTX_set_def_policy(responder.get(), policy.get()), "setting the policy");
    required(TS_RESP_CTX_add_md(responder.get(), EVP_sha256()), "accepting SHA-256");
    TS_RESP_CTX_set_time_cb(responder.get(), stampedTime, &time);
    ResponsePtr response(required(TS_RESP_create_response(responder.get(), requestBytes.get()), "the response"));
    if (ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(response.get()))) != TS_STATUS_GRANTED) {
        throw std::runtime_error("timestamp fixture: the authority refused the request");
    }
    unsigned char* der = nullptr;
    const int length = i2d_PKCS7(TS_RESP_get_token(response.get()), &der);
    required(length > 0, "writing the token");
    std::string token(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return token;
}

/// Writes the signature beside and renames it over "<file>.sig".
template <typename Write>
void replaceSignature(const std::string& file, Write write)
{
    // A test process checking a file that another one signs at the same time (a test executable
    // signing itself) reads a whole signature.
    const std::string signature = file + ".sig";
    const std::string partial = signature + "." + std::to_string(::getpid()) + ".partial";
    write(partial);
    std::filesystem::rename(partial, signature);
}

} // namespace

CodeSigningFixtures::CodeSigningFixtures()
{
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         folder_.file("root.key"), "-out", rootCertificateFile(), "-days", "3650", "-subj", "/CN=ORV Test Code Root",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
}

std::string CodeSigningFixtures::issueSigner(const std::string& commonName, const std::string& serialHex)
{
    return issue(Profile{"/CN=" + commonName}, serialHex);
}

std::string CodeSigningFixtures::issue(const Profile& profile, const std::string& serialHex)
{
    std::string extensions;
    if (!profile.keyUsage.empty()) {
        extensions += "keyUsage=" + profile.keyUsage + "\n";
    }
    if (!profile.extendedKeyUsage.empty()) {
        extensions += "extendedKeyUsage=" + profile.extendedKeyUsage + "\n";
    }
    const std::string name = "signer-" + serialHex + "-" +
                             std::to_string(std::hash<std::string>{}(profile.subject + "\n" + extensions));
    return issueWithExtensions(name, profile.subject, extensions, serialHex, 1);
}

std::string CodeSigningFixtures::issueTimeStampingAuthority(const std::string& commonName,
                                                            const std::string& serialHex, int days)
{
    return issueWithExtensions("tsa-" + serialHex, "/CN=" + commonName,
                               "keyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n",
                               serialHex, days);
}

std::string CodeSigningFixtures::issueWithExtensions(const std::string& name, const std::string& subject,
                                                     const std::string& extensions, const std::string& serialHex,
                                                     int days)
{
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         folder_.file(name + ".key"), "-out", folder_.file(name + ".csr"), "-utf8", "-multivalue-rdn", "-subj", subject});
    writeFile(folder_.file(name + ".ext"), extensions);
    run({"x509", "-req", "-in", folder_.file(name + ".csr"), "-CA", rootCertificateFile(), "-CAkey",
         folder_.file("root.key"), "-set_serial", "0x" + serialHex, "-days", std::to_string(days), "-extfile",
         folder_.file(name + ".ext"), "-out", folder_.file(name + ".pem")});
    return name;
}

std::string CodeSigningFixtures::issueSelfSignedSigner(const std::string& subject, const std::string& serialHex)
{
    const std::string name = "self-" + serialHex;
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         folder_.file(name + ".key"), "-out", folder_.file(name + ".pem"), "-days", "1", "-set_serial",
         "0x" + serialHex, "-utf8", "-multivalue-rdn", "-subj", subject});
    return name;
}

void CodeSigningFixtures::sign(const std::string& file, const std::string& signer) const
{
    replaceSignature(file, [&](const std::string& partial) {
        run({"cms", "-sign", "-binary", "-in", file, "-signer", folder_.file(signer + ".pem"), "-inkey",
             folder_.file(signer + ".key"), "-outform", "DER", "-out", partial});
    });
}

void CodeSigningFixtures::timestamp(const std::string& file, const std::string& authority,
                                    std::chrono::system_clock::time_point time, const std::string& stampedFile) const
{
    CmsPtr cms = readSignature(file);
    CmsPtr stamped = stampedFile.empty() ? nullptr : readSignature(stampedFile);
    const std::string token =
        timestampToken(folder_.file(authority + ".pem"), folder_.file(authority + ".key"),
                       CMS_SignerInfo_get0_signature(firstSigner(stamped ? stamped.get() : cms.get())),
                       static_cast<long>(std::chrono::system_clock::to_time_t(time)));
    required(CMS_unsigned_add1_attr_by_NID(firstSigner(cms.get()), NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE,
                                           token.data(), static_cast<int>(token.size())),
             "adding the token");
    replaceSignature(file, [&](const std::string& partial) {
        BioPtr out(required(BIO_new_file(partial.c_str(), "wb"), "opening the new signature"));
        required(i2d_CMS_bio(out.get(), cms.get()), "writing the signature");
    });
}

void CodeSigningFixtures::run(const std::vector<std::string>& arguments) const
{
    const ToolResult result = runProgram("/usr/bin/openssl", arguments);
    if (result.exitCode != 0) {
        throw std::runtime_error("openssl " + arguments.front() + " failed: " + result.err);
    }
}

} // namespace testing_support
