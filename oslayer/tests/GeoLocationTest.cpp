// oslayer/system/GeoLocation.h: the seeded or host nation and its codes.

#include "oslayer/system/GeoLocation.h"
#include "oslayer/registry/RegistryStore.h"
#include "oslayer/seeds/LanguageSeeds.h"
#include "oslayer/seeds/RegistrySeeds.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

using namespace oslayer;

namespace {

// Checks the seeded nation and its codes against a temporary machine root. GoogleTest builds a new
// fixture object for each test, so a nation set through the tool, the registry seed or the setter
// stays out of the next test. Commands run by the tool runner and direct library calls have to see
// the same root, since tests write through one and read through the other.
class GeoLocationTest : public ::testing::Test {
protected:
    testing_support::TemporaryMachineRoot root;
};

TEST_F(GeoLocationTest, TheSeededNationIsAnsweredWithItsCodes)
{
    ASSERT_EQ(testing_support::runTool({"geo", "set", "deu"}).exitCode, 0);
    const GeoId id = getUserGeoId(GEOCLASS_NATION);
    EXPECT_EQ(id, 276);
    EXPECT_EQ(getUserGeoId(GEOCLASS_REGION), GEOID_NOT_AVAILABLE);

    // A null buffer with size 0 asks for the length needed, which counts the terminator: "DEU"
    // takes 3 + 1 = 4 units.
    const int size = getGeoInfo(id, GEO_ISO3, nullptr, 0, 0);
    ASSERT_EQ(size, 4);
    std::u16string buffer(4, u'?');
    EXPECT_EQ(getGeoInfo(id, GEO_ISO3, buffer.data(), size, 0), 4);
    // The explicit length 4 keeps the trailing null in the expected string; built from the literal
    // alone it would stop at three units and not match.
    EXPECT_EQ(buffer, std::u16string(u"DEU\0", 4));
    EXPECT_EQ(geoInfo(id, GEO_ISO2), "DE");
    EXPECT_EQ(geoInfo(id, GEO_NATION), "276");
    EXPECT_EQ(testing_support::runTool({"geo", "get"}).out, "276 DE DEU\n");
}

TEST_F(GeoLocationTest, LookupFailuresSetTheLastError)
{
    std::u16string buffer(8, u'?');
    // Nation 840 is a known one, so its rows fail only on the type, buffer or size. Size 3 is one
    // short of "USA" with its terminator, and a null buffer is a length query only when the size
    // is 0.
    const struct {
        GeoId id;
        GeoType type;
        char16_t* data;
        int size;
        ErrorCode error;
    } cases[] = {
        {GEOID_NOT_AVAILABLE, GEO_ISO3, nullptr, 0, ERROR_INVALID_PARAMETER},
        {999, GEO_ISO3, nullptr, 0, ERROR_INVALID_PARAMETER},
        {840, 99, nullptr, 0, ERROR_INVALID_FLAGS},
        {840, GEO_ISO3, buffer.data(), 3, ERROR_INSUFFICIENT_BUFFER},
        {840, GEO_ISO3, nullptr, 4, ERROR_INVALID_PARAMETER},
        {840, GEO_ISO3, buffer.data(), -1, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so an error left by the row before cannot pass for this one's.
        setLastError(ERROR_SUCCESS);
        EXPECT_EQ(getGeoInfo(c.id, c.type, c.data, c.size, 0), 0) << c.id << " " << c.size;
        EXPECT_EQ(getLastError(), c.error) << c.id << " " << c.size;
    }
    EXPECT_EQ(buffer, std::u16string(8, u'?')) << "a failed call writes nothing";
}

TEST_F(GeoLocationTest, UnsetOrUnreadableNationsAreNotAvailableOnASeededMachine)
{
    EXPECT_EQ(getUserGeoId(GEOCLASS_NATION), GEOID_NOT_AVAILABLE);
    const RegistryPath geo{RegistryHive::CurrentUser, "Control Panel\\International\\Geo"};
    // The value starts with digits but must be refused whole, not read as 12.
    ASSERT_EQ(registrySeedValue(geo, RegistryValue::string("Nation", "12x")), ERROR_SUCCESS);
    EXPECT_EQ(getUserGeoId(GEOCLASS_NATION), GEOID_NOT_AVAILABLE);
    // A number the machine does not know is answered and then fails to resolve.
    ASSERT_EQ(testing_support::runTool({"geo", "set", "999"}).exitCode, 0);
    EXPECT_EQ(getUserGeoId(GEOCLASS_NATION), 999);
    // Storing the not-available id succeeds and replaces the 999 set above.
    ASSERT_EQ(setUserGeoId(GEOID_NOT_AVAILABLE), ERROR_SUCCESS);
    EXPECT_EQ(getUserGeoId(GEOCLASS_NATION), GEOID_NOT_AVAILABLE);
}

TEST(GeoCodesTest, CodesOfEveryFormResolve)
{
    EXPECT_EQ(geoIdFromCode("US"), 840);
    EXPECT_EQ(geoIdFromCode("usa"), 840);
    EXPECT_EQ(geoIdFromCode("840"), 840);
    EXPECT_EQ(geoIdFromCode("004"), 4);
    EXPECT_EQ(geoIdFromCode("gb"), 826);
    EXPECT_EQ(geoIdFromCode("JPN"), 392);
    EXPECT_EQ(geoIdFromCode("XX"), std::nullopt);
    // Unlike the tool's set command, which accepts 999, this lookup yields only nations it knows.
    EXPECT_EQ(geoIdFromCode("999"), std::nullopt);
    EXPECT_EQ(geoIdFromCode(""), std::nullopt);
}

using testing_support::ScopedVariable;

TEST(GeoHostTest, WithoutAMachineRootTheLocaleTerritoryIsUsed)
{
    // The user hive of this host may hold a nation of its own: point XDG_DATA_HOME at an empty folder.
    testing_support::TemporaryMachineRoot scratch;
    // Declared after the scratch root, so the variable is restored before the folder it points to
    // goes away.
    const ScopedVariable dataHome("XDG_DATA_HOME", scratch.path().c_str());
    ::unsetenv(machineRootVariable); // the scratch root puts it back
    {
        // The inner scope ends this override before the next one begins; the territory BR gives
        // 76.
        const ScopedVariable locale("LC_ALL", "pt_BR.UTF-8");
        EXPECT_EQ(getUserGeoId(GEOCLASS_NATION), 76);
    }
    // The "C" locale names no territory, so there is nothing to fall back on.
    const ScopedVariable locale("LC_ALL", "C");
    EXPECT_EQ(getUserGeoId(GEOCLASS_NATION), GEOID_NOT_AVAILABLE);
}

} // namespace
