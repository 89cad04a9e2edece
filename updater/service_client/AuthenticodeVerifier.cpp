#include "updater/service_client/AuthenticodeVerifier.h"

#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "oslayer/security/CodeSigning.h"
#include "platform/ProgramSignature.h"

#include <filesystem>

namespace holvex::operating_system {

namespace {

void warnUnreadableSigner(oslayer::ErrorCode error)
{
    logging::logWarning("getAuthenticodeInformation failed during CryptQueryObject with error {}", error);
}

void warnUntrusted(oslayer::ErrorCode result, oslayer::ErrorCode detail)
{
    logging::logWarning("getValidFileSignature failed during WinVerifyTrust with error {} (detail code: {}).", result,
                        detail);
}

} // namespace

AuthenticodeVerifier::AuthenticodeVerifier(std::string runningExecutable)
    : runningExecutable_(std::move(runningExecutable))
{
}

bool AuthenticodeVerifier::verifyFile(const std::string& path) const
{
    try {
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            logging::logWarning("Signature cannot be verified because file {} doesn't exist", path);
            return false;
        }
        return compareWithRunningExecutable(path);
    } catch (const std::exception& exception) {
        logging::logWarning("Exception during signature verification for file {}: {}", path, exception.what());
        return false;
    }
}

bool AuthenticodeVerifier::compareWithRunningExecutable(const std::string& path) const
{
    using code_signing::SignatureVerdict;
    const code_signing::SignatureCheck check =
        code_signing::checkProgramSignature(path, runningExecutable_, code_signing::SignerRule::SameCertificate);
    // Both files are read before anything is compared, each failure a warning of its own.
    for (const oslayer::ErrorCode error : {check.referenceError, check.programError}) {
        if (error != 0) {
            warnUnreadableSigner(error);
        }
    }
    switch (check.verdict) {
    case SignatureVerdict::Passed: return true;
    case SignatureVerdict::ReferenceUnknown:
    case SignatureVerdict::ReferenceUnreadable:
    case SignatureVerdict::ProgramUnreadable:
        logging::logWarning("Signature verification failed: failed to get subject.");
        return false;
    case SignatureVerdict::SubjectDiffers:
        logging::logWarning("Signature verification failed: invalid subject.");
        return false;
    case SignatureVerdict::SerialNumberSizeDiffers:
        logging::logWarning("Signature verification failed: invalid serial number size.");
        return false;
    case SignatureVerdict::SerialNumberDiffers:
        logging::logWarning("Signature verification failed: serial number mismatch.");
        return false;
    case SignatureVerdict::NotTrusted:
        // The trust check sets the last error to its answer.
        warnUntrusted(check.trustError, check.trustError);
        return false;
    }
    return false;
}

bool AuthenticodeVerifier::getAuthenticodeInformation(const std::string& path,
                                                      AuthenticodeInformation& information) const
{
    oslayer::SignerCertificate signer;
    if (!oslayer::querySignerCertificate(path, signer)) {
        warnUnreadableSigner(oslayer::getLastError());
        return false;
    }
    // The signature format carries no program name or links, so those fields stay absent.
    information.serialNumber = signer.serialNumber;
    information.issuerName = fundamentals::toWideString(signer.issuer);
    information.subjectName = fundamentals::toWideString(signer.subject);
    return true;
}

bool AuthenticodeVerifier::getValidFileSignature(const std::string& path) const
{
    const oslayer::ErrorCode result = oslayer::verifyFileTrust(path);
    if (result != 0) {
        warnUntrusted(result, oslayer::getLastError());
    }
    return result == 0;
}

} // namespace holvex::operating_system
