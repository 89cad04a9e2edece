// The engine's switches the launcher's view starts the engine with: shared workers off, the given
// origins isolated and no process per site, whatever switches the environment already gave.

#include "launcher/frontend/WebEngineView.h"

#include <gtest/gtest.h>

namespace {

TEST(EngineFlags, SharedWorkersAreSwitchedOffTheOriginsIsolatedNoSiteGetsAProcessOfItsOwnAndEveryOtherSwitchStays)
{
    const QList<QUrl> origins{QUrl("https://login.page.test"), QUrl("http://login.page.test")};
    const char* const isolated = "--isolate-origins=https://login.page.test,http://login.page.test";
    const struct {
        const char* given;
        std::string started;
    } cases[] = {
        {"", std::string("--disable-blink-features=SharedWorker ") + isolated},
        {"--disable-gpu  --disable-gpu-compositing",
         std::string("--disable-gpu --disable-gpu-compositing --disable-blink-features=SharedWorker ") + isolated},
        // The engine would take only the last of two such switches.
        {"--disable-blink-features=Notifications --disable-gpu",
         std::string("--disable-gpu --disable-blink-features=Notifications,SharedWorker ") + isolated},
        {"--disable-blink-features=", std::string("--disable-blink-features=SharedWorker ") + isolated},
        {"--disable-blink-features=A --disable-blink-features=B",
         std::string("--disable-blink-features=A --disable-blink-features=B,SharedWorker ") + isolated},
        {"--site-per-process --disable-blink-features=SharedWorker,A --isolate-origins=https://other.test",
         "--disable-blink-features=SharedWorker,A "
         "--isolate-origins=https://other.test,https://login.page.test,http://login.page.test"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(orv::launcher_ui::internals::launcherEngineFlags(entry.given, origins).toStdString(), entry.started)
            << entry.given;
    }
    EXPECT_EQ(orv::launcher_ui::internals::launcherEngineFlags("--disable-gpu", {}).toStdString(),
              "--disable-gpu --disable-blink-features=SharedWorker");
}

} // namespace
