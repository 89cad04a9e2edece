// oslayer/machine/MachineSeeds.h: a written seed survives a power cut.

#include "oslayer/machine/MachineRoot.h"
#include "oslayer/machine/MachineSeedChanges.h"
#include "oslayer/machine/MachineSeeds.h"

#include "testing/PowerCutVolume.h"
#include "testing/ScopedVariable.h"

#include <gtest/gtest.h>

namespace {

// Writes one seed twice on a volume whose power can be cut, then remounts it and expects to read
// back the later value.
TEST(MachineSeedsOnAVolume, AWrittenSeedSurvivesAPowerCut)
{
    testing_support::PowerCutVolume volume;
    const testing_support::ScopedVariable machineRoot(oslayer::machineRootVariable, volume.path().c_str());
    for (const int value : {1, 2}) {
        Poco::JSON::Object::Ptr document(new Poco::JSON::Object);
        document->set("value", value);
        oslayer::seeds::writeSeed("example", document);
    }
    // Nothing is flushed between the last write and the cut, so writeSeed must have made its data
    // durable before it returned.
    volume.cutPower();
    volume.remount();

    const auto document = oslayer::seeds::readSeed("example");
    ASSERT_FALSE(document.isNull());
    EXPECT_EQ(document->getValue<int>("value"), 2);
}

} // namespace
