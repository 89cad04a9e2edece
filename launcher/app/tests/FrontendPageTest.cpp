// launcher/app/window/FrontendPage.h: the address of the frontend's page beside the program.

#include "launcher/app/window/FrontendPage.h"

#include "installation/LauncherFolders.h"

#include <gtest/gtest.h>

namespace {

TEST(FrontendPage, IsTheLocalFileGuiIndexBesideTheProgramWithThreeSlashes)
{
    const QUrl page = orv::launcher::frontendPageUrl("/opt/Falkrin Orv/ORVlauncher");
    EXPECT_EQ(page.toString(QUrl::FullyEncoded), "file:///opt/Falkrin%20Orv/ORVlauncher/gui/index.html");
    EXPECT_EQ(page.toLocalFile(), "/opt/Falkrin Orv/ORVlauncher/gui/index.html");

    // A folder name that means something in an address stays part of the path.
    EXPECT_EQ(orv::launcher::frontendPageUrl("/games/#1 ?x").toLocalFile(), "/games/#1 ?x/gui/index.html");

    const QUrl running = orv::launcher::frontendPageUrl();
    EXPECT_EQ(running.toLocalFile(), orv::launcher::applicationDirectory() + "/gui/index.html");
    EXPECT_TRUE(running.toString().startsWith("file:///")) << running.toString().toStdString();
    EXPECT_FALSE(running.toString().startsWith("file:////")) << running.toString().toStdString();
}

} // namespace
