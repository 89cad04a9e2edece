#include "updater/service_client/AuthenticodeVerifier.h"

#include "logging/LogTemplate.h"
#include "oslayer/CodeSigning.h"
#include "oslayer/Processes.h"
#include "foundation/StringUtils.h"

#include <filesystem>

namespace holvex::operating_system {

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
    std::string running = runningExecutable_;
    if (running.empty()) {
        oslayer::getModuleFileName(running);
    }
    AuthenticodeInformation own;
    AuthenticodeInformation other;
    getAuthenticodeInformation(running, own);
    getAuthenticodeInformation(path, other);
    if (!own.subjectName || !other.subjectName) {
        logging::logWarning("Signature verification failed: failed to get subject.");
        return false;
    }
    if (*own.subjectName != *other.subjectName) {
        logging::logWarning("Signature verification failed: invalid subject.");
        return false;
    }
    if (!own.serialNumber || !other.serialNumber || own.serialNumber->size() != other.serialNumber->size()) {
        logging::logWarning("Signature verification failed: invalid serial number size.");
        return false;
    }
    if (*own.serialNumber != *other.serialNumber) {
        logging::logWarning("Signature verification failed: serial number mismatch.");
        return false;
    }
    return getValidFileSignature(path);
}

bool AuthenticodeVerifier::getAuthenticodeInformation(const std::string& path,
                                                      AuthenticodeInformation& information) const
{
    oslayer::SignerCertificate signer;
    if (!oslayer::querySignerCertificate(path, signer)) {
        logging::logWarning("getAuthenticodeInformation failed during CryptQueryObject with error {}",
                            oslayer::getLastError());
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
        logging::logWarning("getValidFileSignature failed during WinVerifyTrust with error {} (detail code: {}).",
                            result, oslayer::getLastError());
    }
    return result == 0;
}

} // namespace holvex::operating_system
