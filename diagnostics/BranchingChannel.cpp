/*
 * Runs each line through the branches in turn under one lock, which adding and closing take too,
 * so a slow branch holds up every thread that logs.
 */
#include "diagnostics/BranchingChannel.h"

#include "logging/LogTemplate.h"

namespace holvex::logging {

BranchingChannel::~BranchingChannel() = default;

void BranchingChannel::addChannel(Poco::Channel::Ptr branch)
{
    const std::lock_guard lock(mutex_);
    branches_.push_back({std::move(branch), false});
}

void BranchingChannel::log(const Poco::Message& message)
{
    const std::lock_guard lock(mutex_);
    for (Branch& branch : branches_) {
        try {
            branch.channel->log(message);
            branch.failing = false;
        } catch (...) {
            // A full disk fails every line: said once, not on every line of the console it shares.
            if (!branch.failing) {
                branch.failing = true;
                internals::reportLoggingFailure();
            }
        }
    }
}

void BranchingChannel::close()
{
    const std::lock_guard lock(mutex_);
    for (Branch& branch : branches_) {
        try {
            branch.channel->close();
        } catch (...) {
            // Reported whatever the failing flag says.
            internals::reportLoggingFailure();
        }
    }
}

} // namespace holvex::logging
