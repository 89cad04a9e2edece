/*
 * Puts the whole process under an enforced link policy, or ends it when that fails.
 */
#include "testing/LinkRefusal.h"

#include "oslayer/files/RedirectionTrust.h"

#include <cstdlib>

namespace testing_support {

void refuseLinksInThisProcess()
{
    oslayer::ProcessMitigationRedirectionTrustPolicy policy;
    policy.flags = oslayer::REDIRECTION_TRUST_ENFORCE;
    if (!oslayer::setProcessMitigationPolicy(oslayer::ProcessMitigationPolicy::ProcessRedirectionTrustPolicy, &policy,
                                             sizeof policy)) {
        // No destructors or exit handlers run, so nothing more happens without the policy.
        std::_Exit(2);
    }
}

} // namespace testing_support
