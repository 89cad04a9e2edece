/*
 * Opens the file on a thread of its own and keeps the handle there until release or the time
 * limit.
 */
#include "testing/HeldFile.h"

#include "foundation/windows/InteractiveUser.h"
#include "oslayer/files/FileHandles.h"
#include "testing/Polling.h"

namespace testing_support {

HeldFile::HeldFile(const std::string& path, std::chrono::milliseconds atMost, std::uint32_t shareMode)
{
    holder_ = std::thread([this, path, atMost, shareMode] {
        const holvex::operating_system::UniqueHandle handle(
            oslayer::createFile(path, oslayer::GENERIC_WRITE, shareMode, oslayer::OPEN_EXISTING, 0));
        opened_ = handle.isValid() ? 1 : 0;
        waitUntil([this] { return release_.load(); }, atMost);
    });
    // Returns once the open was tried, so held() has its answer.
    waitUntil([this] { return opened_ >= 0; }, std::chrono::seconds(10));
}

HeldFile::~HeldFile()
{
    // Must come before the join, which would otherwise last until atMost runs out.
    release_ = true;
    holder_.join();
}

} // namespace testing_support
