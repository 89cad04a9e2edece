#pragma once
// The one check of a program file's signature that both programs make before they trust a program
// file: is it signed by the signer of a reference program (normally the running one), and does its
// signature hold? The signers are the layer's (oslayer/security/CodeSigning.h); two rules tell what counts as
// the same signer, side by side:
//
// - SignerRule::SameCertificate, the updater's check of the privileged service's program before it
//   registers it as a LocalSystem service (updater/service_client/AuthenticodeVerifier.h): the
//   signer certificate's subject in its simple display form (the common name, else the whole name)
//   and its serial number are the reference's. A renewed certificate (a serial number of its own)
//   fails; a certificate of another subject that shares the common name and the serial number
//   passes the comparison, and is then left to the trust check.
// - SignerRule::SamePublisher, the launcher's check of a downloaded updater copy before it starts it
//   (launcher/app/update/UpdateScheduler.h): the whole subject (every RDN,
//   oslayer::SignerCertificate::distinguishedName) is the reference's, whatever the serial number
//   and the key: a program signed after the maker renewed its certificate still passes, and a
//   common name alone, which is anyone's to ask for, does not.
//
// Under both rules, a program whose signer passes must then pass the layer's trust check
// (oslayer::verifyFileTrust: the signature covers the file's current bytes, chains to a trust root
// with the code-signing usages, and was made while the certificate was valid). The check looks at
// signatures only: a caller that must refuse a link or a folder, or a missing file, does so first.

#include "oslayer/security/CodeSigning.h"

#include <string>

namespace holvex::code_signing {

/// What counts as the reference program's signer (see above).
enum class SignerRule {
    SameCertificate, ///< the same simple subject and serial number
    SamePublisher,   ///< the same whole subject, any certificate
};

/// The step at which a check ended.
enum class SignatureVerdict {
    Passed,
    ReferenceUnknown,        ///< no reference was given and the running program's file is unknown
    ReferenceUnreadable,     ///< the reference's signer cannot be read
    ProgramUnreadable,       ///< the program's signer cannot be read (the reference's could)
    SubjectDiffers,          ///< the subject the rule compares is not the reference's
    SerialNumberSizeDiffers, ///< SameCertificate only: the serial numbers differ in length
    SerialNumberDiffers,     ///< SameCertificate only: the serial numbers differ in their bytes
    NotTrusted,              ///< the signer passes, the signature does not
};

/// The outcome of a check, with what each step found.
struct SignatureCheck {
    SignatureVerdict verdict = SignatureVerdict::Passed;
    /// The signers as read; left empty where a signer could not be read.
    oslayer::SignerCertificate reference;
    oslayer::SignerCertificate program;
    /// The layer's error where reading a signer failed (for the reference, also where the running
    /// program's file is unknown); 0 where it was read.
    oslayer::ErrorCode referenceError = 0;
    oslayer::ErrorCode programError = 0;
    /// oslayer::verifyFileTrust's answer for the program: 0 unless the verdict is NotTrusted.
    oslayer::ErrorCode trustError = 0;

    bool passed() const { return verdict == SignatureVerdict::Passed; }
};

/// Checks the program file against the reference program (the running program's file when empty)
/// under the rule: both signers are read, the reference's first and the program's in every case (so
/// that a caller can report either failure), then compared, and only a program whose signer passes
/// has its signature checked for trust. The verdict is the first step that failed. Failures are
/// answered, never thrown.
SignatureCheck checkProgramSignature(const std::string& program, const std::string& referenceProgram, SignerRule rule);

} // namespace holvex::code_signing
