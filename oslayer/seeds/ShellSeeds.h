#pragma once
// Seeding the shell (oslayer/processes/Shell.h): the program that opens folders and documents, the consent
// policy of elevated starts, and the consent prompts the machine showed.

#include "oslayer/processes/Shell.h"

#include <optional>
#include <string>
#include <vector>

namespace oslayer {

/// Seeds the program that shows folders and documents (nothing: the host's again). Throws
/// std::runtime_error without a machine root.
void seedShellOpener(const std::optional<std::string>& program);

/// Seeds the consent policy. Throws std::runtime_error without a machine root.
void seedConsentPolicy(const Consent& consent);

/// One consent prompt: the program, its parameters and folder as the prompt showed them, and the
/// answer.
struct ConsentPrompt {
    std::string file;
    std::string parameters;
    std::string directory;
    ConsentPolicy answer = ConsentPolicy::Accept;
};

/// The prompts recorded under the machine root, oldest first (none without a machine root).
std::vector<ConsentPrompt> consentPrompts();

} // namespace oslayer
