/*
 * Keeps one process-wide set of the values that reports and the sender read, behind a mutex of its
 * own. Reading them therefore needs no sender lock. The sender's initialisation already holds the
 * sender mutex when it stores them, so this mutex is taken second and nothing here may call back
 * into the sender.
 */
#include "diagnostics/ProblemReportFields.h"

#include "foundation/Optional.h"

#include <mutex>
#include <utility>

namespace holvex::problem_reports {

namespace {

struct SharedReportFields {
    std::mutex mutex;
    fundamentals::Optional<std::string> applicationType;
    fundamentals::Optional<std::string> updateChannel;
    fundamentals::Optional<fundamentals::Version> componentVersion;
    fundamentals::Optional<std::string> clientId;
};

SharedReportFields& sharedFields()
{
    static SharedReportFields fields;
    return fields;
}

// Returns a copy made while the lock is held, so a later set cannot change it. An unset field
// makes value() throw, and the guard still releases the mutex.
template <typename T>
T readField(fundamentals::Optional<T> SharedReportFields::*field)
{
    SharedReportFields& fields = sharedFields();
    std::lock_guard<std::mutex> lock(fields.mutex);
    return (fields.*field).value();
}

} // namespace

void setReportFields(std::string applicationType, std::string updateChannel,
                     fundamentals::Version componentVersion, std::string clientId)
{
    SharedReportFields& fields = sharedFields();
    std::lock_guard<std::mutex> lock(fields.mutex);
    fields.updateChannel = std::move(updateChannel);
    fields.applicationType = std::move(applicationType);
    fields.componentVersion = std::move(componentVersion);
    fields.clientId = std::move(clientId);
}

fundamentals::Version componentVersion()
{
    return readField(&SharedReportFields::componentVersion);
}

std::string clientId()
{
    return readField(&SharedReportFields::clientId);
}

std::string applicationType()
{
    return readField(&SharedReportFields::applicationType);
}

std::string updateChannel()
{
    return readField(&SharedReportFields::updateChannel);
}

} // namespace holvex::problem_reports
