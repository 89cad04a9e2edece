// The engine's switches the launcher's view starts the engine with: shared workers off and a
// process per site, whatever switches the environment already gave.

#include "launcher/frontend/WebEngineView.h"

#include <gtest/gtest.h>

namespace {

TEST(EngineFlags, SharedWorkersAreSwitchedOffSitesGetProcessesOfTheirOwnAndEveryOtherSwitchStays)
{
    const struct {
        const char* given;
        const char* started;
    } cases[] = {
        {"", "--site-per-process --disable-blink-features=SharedWorker"},
        {"--disable-gpu  --disable-gpu-compositing",
         "--disable-gpu --disable-gpu-compositing --site-per-process --disable-blink-features=SharedWorker"},
        // The engine would take only the last of two such switches.
        {"--disable-blink-features=Notifications --disable-gpu",
         "--disable-blink-features=Notifications,SharedWorker --disable-gpu --site-per-process"},
        {"--disable-blink-features=", "--disable-blink-features=SharedWorker --site-per-process"},
        {"--disable-blink-features=A --disable-blink-features=B",
         "--disable-blink-features=A --disable-blink-features=B,SharedWorker --site-per-process"},
        {"--site-per-process --disable-blink-features=SharedWorker,A",
         "--site-per-process --disable-blink-features=SharedWorker,A"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(orv::launcher_ui::internals::launcherEngineFlags(entry.given).toStdString(),
                  entry.started)
            << entry.given;
    }
}

} // namespace
