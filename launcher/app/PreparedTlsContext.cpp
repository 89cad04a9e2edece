#include "launcher/app/PreparedTlsContext.h"

#include "connection/TlsClientContext.h"
#include "foundation/files/FileOperations.h"

#include <Poco/Net/Context.h>

#include <system_error>
#include <utility>

namespace orv::launcher {

namespace {

Poco::AutoPtr<Poco::Net::Context> buildContext(const std::string& trustStorePath)
{
    try {
        if (holvex::file_system::fileExists(trustStorePath)) {
            return holvex::http::createClientContext(trustStorePath);
        }
    } catch (...) {
        // Reported by the caller, who builds the context again and meets the same failure.
    }
    return {};
}

} // namespace

PreparedTlsContext::PreparedTlsContext(std::string trustStorePath) : trustStorePath_(std::move(trustStorePath))
{
    try {
        context_ = std::async(std::launch::async, buildContext, trustStorePath_);
    } catch (const std::system_error&) {
        // No thread to be had: take() answers null and the caller builds the context itself.
    }
}

PreparedTlsContext::~PreparedTlsContext()
{
    wait();
}

void PreparedTlsContext::wait() const
{
    if (context_.valid()) {
        context_.wait();
    }
}

Poco::AutoPtr<Poco::Net::Context> PreparedTlsContext::take()
{
    if (!context_.valid()) {
        return {};
    }
    return context_.get();
}

} // namespace orv::launcher
