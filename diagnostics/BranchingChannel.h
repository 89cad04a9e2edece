#pragma once
// The channel at the root of the programs' logging: each line goes to every branch (the log file,
// the recent lines, the console), so that a log file that cannot be written (a full disk, a log
// folder that cannot be made) loses the file's copy of a line alone, never the recent lines that a
// problem message sends or the console's.

#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <mutex>
#include <vector>

namespace holvex::logging {

class BranchingChannel : public Poco::Channel {
public:
    /// Adds a branch after those added before; lines go to the branches in that order.
    void addChannel(Poco::Channel::Ptr branch);

    /// Hands the line to every branch, whatever an earlier one did with it; never throws. A branch
    /// that throws loses that line, and its failure is written to standard error as the log-call
    /// template writes a failure ("Logger Exception: " and the error): once when it starts failing,
    /// and again only after a line has gone through it since.
    void log(const Poco::Message& message) override;
    /// Closes every branch; a branch that fails to close keeps the others from nothing.
    void close() override;

protected:
    ~BranchingChannel() override;

private:
    struct Branch {
        Poco::Channel::Ptr channel;
        bool failing = false;
    };

    std::mutex mutex_;
    std::vector<Branch> branches_; // guarded by mutex_
};

} // namespace holvex::logging
