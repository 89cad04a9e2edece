// launcher/games/ModsDetector.h: whether a game has mods and the tool to deploy them.

#include "launcher/games/ModsDetector.h"

#include "testing/TemporaryDirectory.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using orv::orvmod_handling::ModsDetector;
namespace fs = std::filesystem;

TEST(ModsDetector, FindsModsOnlyWithAModInTheModsFolderAndTheToolAsAFile)
{
    enum class Mods { None, Empty, One };
    enum class Tool { None, File, Folder };
    struct Case {
        Mods mods;
        Tool tool;
        bool found;
    };
    for (const Case& test : {Case{Mods::One, Tool::File, true}, Case{Mods::Empty, Tool::File, false},
                             Case{Mods::None, Tool::File, false}, Case{Mods::One, Tool::None, false},
                             Case{Mods::One, Tool::Folder, false}, Case{Mods::None, Tool::None, false}}) {
        testing_support::TemporaryDirectory game;
        const fs::path folder = game.path();
        if (test.mods != Mods::None) {
            fs::create_directories(folder / "mods");
        }
        if (test.mods == Mods::One) {
            fs::create_directories(folder / "mods" / "better-sky");
        }
        fs::create_directories(folder / "tools" / "orvmod" / "bin");
        if (test.tool == Tool::File) {
            std::ofstream(folder / "tools" / "orvmod" / "bin" / "orvMod.exe") << "tool";
        } else if (test.tool == Tool::Folder) {
            fs::create_directories(folder / "tools" / "orvmod" / "bin" / "orvMod.exe");
        }

        ModsDetector detector(holvex::file_system::Path(folder.string()), nullptr);
        EXPECT_FALSE(detector.detectionResult().hasValue());
        QSignalSpy found(&detector, &ModsDetector::modsFound);
        QSignalSpy notFound(&detector, &ModsDetector::modsNotFound);

        detector.detect();

        const auto description = ::testing::Message()
                                 << "mods " << static_cast<int>(test.mods) << ", tool " << static_cast<int>(test.tool);
        EXPECT_EQ(detector.detectionResult(), holvex::fundamentals::Optional<bool>(test.found)) << description;
        EXPECT_EQ(found.count(), test.found ? 1 : 0) << description;
        EXPECT_EQ(notFound.count(), test.found ? 0 : 1) << description;
    }
}

TEST(ModsDetector, EachDetectionReplacesTheLastAnswer)
{
    testing_support::TemporaryDirectory game;
    const fs::path folder = game.path();
    fs::create_directories(folder / "tools" / "orvmod" / "bin");
    std::ofstream(folder / "tools" / "orvmod" / "bin" / "orvMod.exe") << "tool";
    fs::create_directories(folder / "mods");
    std::ofstream(folder / "mods" / "mod.pak") << "mod";

    ModsDetector detector(holvex::file_system::Path(folder.string()), nullptr);
    detector.detect();
    EXPECT_EQ(detector.detectionResult(), holvex::fundamentals::Optional<bool>(true));
    fs::remove(folder / "mods" / "mod.pak");
    QSignalSpy notFound(&detector, &ModsDetector::modsNotFound);
    detector.detect();
    EXPECT_EQ(detector.detectionResult(), holvex::fundamentals::Optional<bool>(false));
    EXPECT_EQ(notFound.count(), 1);
    EXPECT_STREQ(detector.metaObject()->className(), "orv::orvmod_handling::ModsDetector");
}

} // namespace
