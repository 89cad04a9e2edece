#pragma once
// A process that refuses paths through links, as an elevated updater is (oslayer/files/RedirectionTrust.h),
// for the child of a death test: the policy cannot be lifted once enforced.

namespace testing_support {

/// Has every changing file call of this process refuse a path through a link from now on; ends the
/// process with status 2 when the layer does not take the policy.
void refuseLinksInThisProcess();

} // namespace testing_support
