// updater/install/SharingRetry.h: retries of sharing and lock violations.

#include "updater/install/SharingRetry.h"

#include "oslayer/WinError.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

namespace {

using namespace orv::updater_components;

class SharingRetryTest : public updater_test::UpdaterTest {
protected:
    SharingRetryTest() { setSharingRetryLimit(std::chrono::milliseconds(300)); }
    ~SharingRetryTest() override { setSharingRetryLimit(); }
};

/// A change refused `refusals` times with the error, then done; counts its calls.
struct RefusedChange {
    oslayer::ErrorCode error;
    int refusals;
    int calls = 0;

    bool operator()()
    {
        if (++calls > refusals) {
            return true;
        }
        oslayer::setLastError(error);
        return false;
    }
};

TEST_F(SharingRetryTest, OnlySharingAndLockViolationsAreTriedAgain)
{
    // Windows refuses a held file with either violation; the layer raises only the first, so the
    // answer to each error is what shows that both are waited for.
    struct Case {
        oslayer::ErrorCode error;
        bool triedAgain;
    };
    const Case cases[] = {
        {oslayer::ERROR_SHARING_VIOLATION, true}, {oslayer::ERROR_LOCK_VIOLATION, true},
        {oslayer::ERROR_ACCESS_DENIED, false},    {oslayer::ERROR_FILE_NOT_FOUND, false},
        {oslayer::ERROR_PATH_NOT_FOUND, false},   {oslayer::ERROR_DISK_FULL, false},
        {oslayer::ERROR_DIR_NOT_EMPTY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        oslayer::setLastError(c.error);
        EXPECT_EQ(lastErrorIsSharingViolation(), c.triedAgain);

        RefusedChange alone{c.error, 1};
        EXPECT_EQ(retryWhileShared("/install/file", std::ref(alone)), c.triedAgain);
        EXPECT_EQ(alone.calls, c.triedAgain ? 2 : 1);
        if (!c.triedAgain) {
            EXPECT_EQ(oslayer::getLastError(), c.error);
        }

        SharedSharingWait pass;
        RefusedChange inAPass{c.error, 1};
        EXPECT_EQ(pass.retry("/install/file", std::ref(inAPass)), c.triedAgain);
        EXPECT_EQ(inAPass.calls, c.triedAgain ? 2 : 1);
    }
}

TEST_F(SharingRetryTest, AllChangesOfAPassShareOneWait)
{
    // Twenty files held throughout: the first is waited for up to the limit, each later one is
    // tried once after it; one freed meanwhile is still taken within the wait.
    SharedSharingWait pass(std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    std::vector<RefusedChange> held(20, RefusedChange{oslayer::ERROR_SHARING_VIOLATION, 1000});
    EXPECT_FALSE(pass.retry("/install/held-0", std::ref(held[0])));
    EXPECT_GT(held[0].calls, 2);
    for (std::size_t index = 1; index < held.size(); ++index) {
        EXPECT_FALSE(pass.retry("/install/held-" + std::to_string(index), std::ref(held[index])));
        EXPECT_EQ(held[index].calls, 1) << index;
        EXPECT_EQ(oslayer::getLastError(), oslayer::ERROR_SHARING_VIOLATION);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took.count(), 0.2 + 0.5);

    SharedSharingWait another(std::chrono::milliseconds(2000));
    RefusedChange freedSoon{oslayer::ERROR_SHARING_VIOLATION, 2};
    EXPECT_TRUE(another.retry("/install/freed", std::ref(freedSoon)));
    // The process's limit of one change (300 ms here) bounds a pass's wait too.
    RefusedChange longer{oslayer::ERROR_SHARING_VIOLATION, 1000};
    const auto second = std::chrono::steady_clock::now();
    EXPECT_FALSE(another.retry("/install/longer", std::ref(longer)));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - second).count(), 0.3 + 0.5);
}

} // namespace
