// updater/install/PrefetchPublication.h: the published copy is the old one or the new one whole.

#include "updater/install/PrefetchPublication.h"

#include "testing/updater/MoverTestSupport.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace orv::updater_components;
namespace fs = std::filesystem;

class PrefetchPublicationTest : public updater_test::UpdaterTest {
protected:
    PrefetchPublication publication{path("prefetch/c"), path("prefetch/c.staging"), path("prefetch/c.previous"),
                                    path("prefetch/c.publishing")};
};

TEST_F(PrefetchPublicationTest, AMarkerThatCannotBeRemovedKeepsTheNextStagingFromStarting)
{
    // Left by a publication that went through but could not remove its marker.
    updater_test::write(scratch / "prefetch/c/a.dll", "published whole");
    updater_test::write(publication.marker, "");
    {
        // A scanner holds it. A marker that stayed would have the run after the next one publish the
        // next staging, half made when that run is killed, in the place of the whole copy.
        mover_test::HeldFile held(publication.marker);
        EXPECT_FALSE(finishInterruptedPublication(publication));
    }
    EXPECT_TRUE(fs::exists(publication.marker));
    EXPECT_TRUE(finishInterruptedPublication(publication));
    EXPECT_FALSE(fs::exists(publication.marker));
    EXPECT_EQ(updater_test::content(scratch / "prefetch/c/a.dll"), "published whole");

    // A publication that went through stays one: its marker is for the next run to remove.
    updater_test::write(scratch / "prefetch/c.staging/a.dll", "new whole");
    publishStagedCopy(publication);
    EXPECT_EQ(updater_test::content(scratch / "prefetch/c/a.dll"), "new whole");
}

} // namespace
