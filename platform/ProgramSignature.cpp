/*
 * Reads the signers of a reference program and of the program under check, compares them by the
 * rule, and asks about trust last. checkProgramSignature collects every step's result in one
 * SignatureCheck, errors included. Its verdict starts as Passed, so the chain of branches must
 * have settled it before passed() decides whether the trust check runs.
 */
#include "platform/ProgramSignature.h"

#include "oslayer/processes/Processes.h"

namespace holvex::code_signing {

namespace {

/// The rule's comparison of two signers that were read.
SignatureVerdict compareSigners(const oslayer::SignerCertificate& reference, const oslayer::SignerCertificate& program,
                                SignerRule rule)
{
    if (rule == SignerRule::SamePublisher) {
        return program.distinguishedName == reference.distinguishedName ? SignatureVerdict::Passed
                                                                        : SignatureVerdict::SubjectDiffers;
    }
    if (program.subject != reference.subject) {
        return SignatureVerdict::SubjectDiffers;
    }
    // Lengths are compared first to give them a verdict of their own: 16 bytes against 17 end
    // here, so the next comparison sees equal lengths.
    if (program.serialNumber.size() != reference.serialNumber.size()) {
        return SignatureVerdict::SerialNumberSizeDiffers;
    }
    if (program.serialNumber != reference.serialNumber) {
        return SignatureVerdict::SerialNumberDiffers;
    }
    return SignatureVerdict::Passed;
}

/// Reads the file's signer into `signer`; the layer's error, or 0 when it was read.
oslayer::ErrorCode readSigner(const std::string& file, oslayer::SignerCertificate& signer)
{
    if (oslayer::querySignerCertificate(file, signer)) {
        return 0;
    }
    signer = {};
    return oslayer::getLastError();
}

} // namespace

SignatureCheck checkProgramSignature(const std::string& program, const std::string& referenceProgram, SignerRule rule)
{
    SignatureCheck check;
    std::string reference = referenceProgram;
    const bool referenceKnown = !reference.empty() || oslayer::getModuleFileName(reference) != 0;
    if (!referenceKnown) {
        // Must be taken before the program's signer is read below, as that call can replace the
        // last error.
        check.referenceError = oslayer::getLastError();
    } else {
        check.referenceError = readSigner(reference, check.reference);
    }
    check.programError = readSigner(program, check.program);
    // The reference's failures come first: when neither signer can be read, the verdict is
    // ReferenceUnreadable, and programError still tells of the second failure.
    if (!referenceKnown) {
        check.verdict = SignatureVerdict::ReferenceUnknown;
    } else if (check.referenceError != 0) {
        check.verdict = SignatureVerdict::ReferenceUnreadable;
    } else if (check.programError != 0) {
        check.verdict = SignatureVerdict::ProgramUnreadable;
    } else {
        check.verdict = compareSigners(check.reference, check.program, rule);
    }
    if (check.passed()) {
        check.trustError = oslayer::verifyFileTrust(program);
        if (check.trustError != 0) {
            check.verdict = SignatureVerdict::NotTrusted;
        }
    }
    return check;
}

} // namespace holvex::code_signing
