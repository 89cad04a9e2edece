#include "updater/install/LinkPolicy.h"

#include "logging/LogTemplate.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/RedirectionTrust.h"
#include "platform/ProcessQueries.h"

#include <algorithm>
#include <mutex>

namespace orv::updater_components {

namespace {

std::mutex policyMutex;
std::optional<bool> answer;

} // namespace

bool linksAreFollowed()
{
    std::lock_guard<std::mutex> lock(policyMutex);
    if (!answer) {
        try {
            answer = !holvex::process_launching::isCurrentProcessElevated();
        } catch (const std::exception& error) {
            holvex::logging::logWarning("Whether this run is elevated is unknown; links in the install are not "
                                        "followed. {}",
                                        error.what());
            answer = false;
        }
    }
    return *answer;
}

void setLinksFollowed(std::optional<bool> followed)
{
    std::lock_guard<std::mutex> lock(policyMutex);
    answer = followed;
}

std::string linkOnPath(const std::string& path)
{
    std::string level = !path.empty() && path.front() == '/' ? "/" : "";
    for (std::size_t position = 0; position <= path.size();) {
        const std::size_t end = std::min(path.find('/', position), path.size());
        const std::string name = path.substr(position, end - position);
        position = end + 1;
        if (name.empty() || name == ".") {
            continue;
        }
        level += level.empty() || level.back() == '/' ? name : "/" + name;
        const std::uint32_t attributes = oslayer::getFileAttributes(level);
        if (attributes == oslayer::INVALID_FILE_ATTRIBUTES) {
            return {};
        }
        if ((attributes & oslayer::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return level;
        }
    }
    return {};
}

bool refuseLinksForTheRun()
{
    oslayer::ProcessMitigationRedirectionTrustPolicy policy;
    policy.flags = oslayer::REDIRECTION_TRUST_ENFORCE;
    return oslayer::setProcessMitigationPolicy(oslayer::ProcessMitigationPolicy::ProcessRedirectionTrustPolicy, &policy,
                                               sizeof policy);
}

} // namespace orv::updater_components
