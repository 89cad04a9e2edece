/*
 * Answers which nation the user is in and gives the codes of a nation, all from one constant
 * table. The user's nation comes from the registry value if there is one; the host's locale is
 * asked only when that query fails and no machine root is set. Both info functions share geoText,
 * which reports its failure through an error argument, and the InfoText helpers turn that into the
 * last error and the caller's buffer. Codes go the other way, to an id, through geoIdFromCode,
 * which also serves the locale lookup.
 */
#include "oslayer/system/GeoLocation.h"
#include "oslayer/system/GeoLocationInternal.h"

#include "oslayer/system/InfoText.h"
#include "oslayer/machine/MachineRoot.h"
#include "oslayer/registry/RegistryStore.h"

#include <Poco/UTF8String.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace oslayer {

using internals::geoKey;
using internals::nationValue;

namespace {

// One table row. Rows must stay in ascending id order with no id twice, because findNation
// searches by halving, and the letter codes must be upper case, because geoIdFromCode compares
// them with upper-cased input.
struct Nation {
    GeoId id;
    const char* iso2;
    const char* iso3;
};

// ISO 3166-1, ordered by numeric code.
const Nation nations[] = {
    {4, "AF", "AFG"}, {8, "AL", "ALB"}, {10, "AQ", "ATA"}, {12, "DZ", "DZA"}, {16, "AS", "ASM"},
    {20, "AD", "AND"}, {24, "AO", "AGO"}, {28, "AG", "ATG"}, {31, "AZ", "AZE"}, {32, "AR", "ARG"},
    {36, "AU", "AUS"}, {40, "AT", "AUT"}, {44, "BS", "BHS"}, {48, "BH", "BHR"}, {50, "BD", "BGD"},
    {51, "AM", "ARM"}, {52, "BB", "BRB"}, {56, "BE", "BEL"}, {60, "BM", "BMU"}, {64, "BT", "BTN"},
    {68, "BO", "BOL"}, {70, "BA", "BIH"}, {72, "BW", "BWA"}, {74, "BV", "BVT"}, {76, "BR", "BRA"},
    {84, "BZ", "BLZ"}, {86, "IO", "IOT"}, {90, "SB", "SLB"}, {92, "VG", "VGB"}, {96, "BN", "BRN"},
    {100, "BG", "BGR"}, {104, "MM", "MMR"}, {108, "BI", "BDI"}, {112, "BY", "BLR"}, {116, "KH", "KHM"},
    {120, "CM", "CMR"}, {124, "CA", "CAN"}, {132, "CV", "CPV"}, {136, "KY", "CYM"}, {140, "CF", "CAF"},
    {144, "LK", "LKA"}, {148, "TD", "TCD"}, {152, "CL", "CHL"}, {156, "CN", "CHN"}, {158, "TW", "TWN"},
    {162, "CX", "CXR"}, {166, "CC", "CCK"}, {170, "CO", "COL"}, {174, "KM", "COM"}, {175, "YT", "MYT"},
    {178, "CG", "COG"}, {180, "CD", "COD"}, {184, "CK", "COK"}, {188, "CR", "CRI"}, {191, "HR", "HRV"},
    {192, "CU", "CUB"}, {196, "CY", "CYP"}, {203, "CZ", "CZE"}, {204, "BJ", "BEN"}, {208, "DK", "DNK"},
    {212, "DM", "DMA"}, {214, "DO", "DOM"}, {218, "EC", "ECU"}, {222, "SV", "SLV"}, {226, "GQ", "GNQ"},
    {231, "ET", "ETH"}, {232, "ER", "ERI"}, {233, "EE", "EST"}, {234, "FO", "FRO"}, {238, "FK", "FLK"},
    {239, "GS", "SGS"}, {242, "FJ", "FJI"}, {246, "FI", "FIN"}, {248, "AX", "ALA"}, {250, "FR", "FRA"},
    {254, "GF", "GUF"}, {258, "PF", "PYF"}, {260, "TF", "ATF"}, {262, "DJ", "DJI"}, {266, "GA", "GAB"},
    {268, "GE", "GEO"}, {270, "GM", "GMB"}, {275, "PS", "PSE"}, {276, "DE", "DEU"}, {288, "GH", "GHA"},
    {292, "GI", "GIB"}, {296, "KI", "KIR"}, {300, "GR", "GRC"}, {304, "GL", "GRL"}, {308, "GD", "GRD"},
    {312, "GP", "GLP"}, {316, "GU", "GUM"}, {320, "GT", "GTM"}, {324, "GN", "GIN"}, {328, "GY", "GUY"},
    {332, "HT", "HTI"}, {334, "HM", "HMD"}, {336, "VA", "VAT"}, {340, "HN", "HND"}, {344, "HK", "HKG"},
    {348, "HU", "HUN"}, {352, "IS", "ISL"}, {356, "IN", "IND"}, {360, "ID", "IDN"}, {364, "IR", "IRN"},
    {368, "IQ", "IRQ"}, {372, "IE", "IRL"}, {376, "IL", "ISR"}, {380, "IT", "ITA"}, {384, "CI", "CIV"},
    {388, "JM", "JAM"}, {392, "JP", "JPN"}, {398, "KZ", "KAZ"}, {400, "JO", "JOR"}, {404, "KE", "KEN"},
    {408, "KP", "PRK"}, {410, "KR", "KOR"}, {414, "KW", "KWT"}, {417, "KG", "KGZ"}, {418, "LA", "LAO"},
    {422, "LB", "LBN"}, {426, "LS", "LSO"}, {428, "LV", "LVA"}, {430, "LR", "LBR"}, {434, "LY", "LBY"},
    {438, "LI", "LIE"}, {440, "LT", "LTU"}, {442, "LU", "LUX"}, {446, "MO", "MAC"}, {450, "MG", "MDG"},
    {454, "MW", "MWI"}, {458, "MY", "MYS"}, {462, "MV", "MDV"}, {466, "ML", "MLI"}, {470, "MT", "MLT"},
    {474, "MQ", "MTQ"}, {478, "MR", "MRT"}, {480, "MU", "MUS"}, {484, "MX", "MEX"}, {492, "MC", "MCO"},
    {496, "MN", "MNG"}, {498, "MD", "MDA"}, {499, "ME", "MNE"}, {500, "MS", "MSR"}, {504, "MA", "MAR"},
    {508, "MZ", "MOZ"}, {512, "OM", "OMN"}, {516, "NA", "NAM"}, {520, "NR", "NRU"}, {524, "NP", "NPL"},
    {528, "NL", "NLD"}, {531, "CW", "CUW"}, {533, "AW", "ABW"}, {534, "SX", "SXM"}, {535, "BQ", "BES"},
    {540, "NC", "NCL"}, {548, "VU", "VUT"}, {554, "NZ", "NZL"}, {558, "NI", "NIC"}, {562, "NE", "NER"},
    {566, "NG", "NGA"}, {570, "NU", "NIU"}, {574, "NF", "NFK"}, {578, "NO", "NOR"}, {580, "MP", "MNP"},
    {581, "UM", "UMI"}, {583, "FM", "FSM"}, {584, "MH", "MHL"}, {585, "PW", "PLW"}, {586, "PK", "PAK"},
    {591, "PA", "PAN"}, {598, "PG", "PNG"}, {600, "PY", "PRY"}, {604, "PE", "PER"}, {608, "PH", "PHL"},
    {612, "PN", "PCN"}, {616, "PL", "POL"}, {620, "PT", "PRT"}, {624, "GW", "GNB"}, {626, "TL", "TLS"},
    {630, "PR", "PRI"}, {634, "QA", "QAT"}, {638, "RE", "REU"}, {642, "RO", "ROU"}, {643, "RU", "RUS"},
    {646, "RW", "RWA"}, {652, "BL", "BLM"}, {654, "SH", "SHN"}, {659, "KN", "KNA"}, {660, "AI", "AIA"},
    {662, "LC", "LCA"}, {663, "MF", "MAF"}, {666, "PM", "SPM"}, {670, "VC", "VCT"}, {674, "SM", "SMR"},
    {678, "ST", "STP"}, {682, "SA", "SAU"}, {686, "SN", "SEN"}, {688, "RS", "SRB"}, {690, "SC", "SYC"},
    {694, "SL", "SLE"}, {702, "SG", "SGP"}, {703, "SK", "SVK"}, {704, "VN", "VNM"}, {705, "SI", "SVN"},
    {706, "SO", "SOM"}, {710, "ZA", "ZAF"}, {716, "ZW", "ZWE"}, {724, "ES", "ESP"}, {728, "SS", "SSD"},
    {729, "SD", "SDN"}, {732, "EH", "ESH"}, {740, "SR", "SUR"}, {744, "SJ", "SJM"}, {748, "SZ", "SWZ"},
    {752, "SE", "SWE"}, {756, "CH", "CHE"}, {760, "SY", "SYR"}, {762, "TJ", "TJK"}, {764, "TH", "THA"},
    {768, "TG", "TGO"}, {772, "TK", "TKL"}, {776, "TO", "TON"}, {780, "TT", "TTO"}, {784, "AE", "ARE"},
    {788, "TN", "TUN"}, {792, "TR", "TUR"}, {795, "TM", "TKM"}, {796, "TC", "TCA"}, {798, "TV", "TUV"},
    {800, "UG", "UGA"}, {804, "UA", "UKR"}, {807, "MK", "MKD"}, {818, "EG", "EGY"}, {826, "GB", "GBR"},
    {831, "GG", "GGY"}, {832, "JE", "JEY"}, {833, "IM", "IMN"}, {834, "TZ", "TZA"}, {840, "US", "USA"},
    {850, "VI", "VIR"}, {854, "BF", "BFA"}, {858, "UY", "URY"}, {860, "UZ", "UZB"}, {862, "VE", "VEN"},
    {876, "WF", "WLF"}, {882, "WS", "WSM"}, {887, "YE", "YEM"}, {894, "ZM", "ZMB"},
};

// Binary search for the first row whose id is not below the wanted one, followed by a test for
// equality. For 277 the search stops at 288, the ids differ and the answer is null; for 895 it
// reaches the end of the table, which must not be dereferenced. The pointer refers to the constant
// table, so it stays valid.
const Nation* findNation(GeoId id)
{
    const auto found = std::lower_bound(std::begin(nations), std::end(nations), id,
                                        [](const Nation& nation, GeoId wanted) { return nation.id < wanted; });
    return found != std::end(nations) && found->id == id ? found : nullptr;
}

/// The territory of the host's locale ("de_DE.UTF-8" gives DE).
std::optional<GeoId> hostLocaleNation()
{
    // The first variable that is set and not empty decides, even when it names no territory:
    // LC_ALL=C with LANG=de_DE.UTF-8 gives nothing, not Germany.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        std::string locale = value;
        // Cuts the encoding and the modifier, so "de_DE.UTF-8" and "de_DE@euro" both become
        // "de_DE". Without either mark find_first_of gives npos and substr keeps the whole text.
        locale = locale.substr(0, locale.find_first_of(".@"));
        const std::size_t underscore = locale.find('_');
        if (underscore == std::string::npos) {
            return std::nullopt;
        }
        return geoIdFromCode(locale.substr(underscore + 1));
    }
    return std::nullopt;
}

// The location is checked before the type, so an unknown id together with an unknown type reports
// ERROR_INVALID_PARAMETER. The error is written on failure alone; the callers start it at
// ERROR_SUCCESS.
std::optional<std::string> geoText(GeoId location, GeoType type, ErrorCode& error)
{
    const Nation* nation = findNation(location);
    if (nation == nullptr) {
        error = ERROR_INVALID_PARAMETER;
        return std::nullopt;
    }
    switch (type) {
    case GEO_NATION:
    // Both types give the plain decimal id without leading zeros: Afghanistan is "4", not "004".
    case GEO_ISO_UN_NUMBER: return std::to_string(nation->id);
    case GEO_ISO2: return std::string(nation->iso2);
    case GEO_ISO3: return std::string(nation->iso3);
    default: error = ERROR_INVALID_FLAGS; return std::nullopt;
    }
}

} // namespace

// The registry value, once found, is final: a wrong type, an empty text or a malformed number
// gives GEOID_NOT_AVAILABLE and does not fall through to the locale.
GeoId getUserGeoId(GeoClass geoClass)
{
    if (geoClass != GEOCLASS_NATION) {
        return GEOID_NOT_AVAILABLE;
    }
    RegistryValue value;
    const ErrorCode error = registryQueryValue(geoKey, nationValue, value);
    if (error == ERROR_SUCCESS) {
        // The empty text has to be refused here, since strtol would turn it into 0 with end at the
        // terminator, which the test below accepts.
        if (value.type != RegistryValueType::String || value.text.empty()) {
            return GEOID_NOT_AVAILABLE;
        }
        // An id the machine does not know is answered as stored and fails in getGeoInfo.
        char* end = nullptr;
        // strtol reports overflow through errno and does not reset it on success, so an old value
        // would make a good number look invalid.
        errno = 0;
        const long id = std::strtol(value.text.c_str(), &end, 10);
        // The test of end refuses trailing characters such as "840x". The upper bound is the
        // largest GeoId, needed because long can be wider than 32 bits and the cast would change
        // the number.
        const bool valid = errno == 0 && *end == '\0' && id >= 0 && id <= 0x7fffffffL;
        return valid ? static_cast<GeoId>(id) : GEOID_NOT_AVAILABLE;
    }
    // Under a machine root the host's locale must not show through, so a failed query ends here.
    if (machineRoot()) {
        return GEOID_NOT_AVAILABLE;
    }
    return hostLocaleNation().value_or(GEOID_NOT_AVAILABLE);
}

// Nothing may leave this noexcept function; answerWideText catches what the lookup throws and
// reports ERROR_OUTOFMEMORY. For 840 with GEO_ISO3, size 0 answers 4, size 3 fails with
// ERROR_INSUFFICIENT_BUFFER, and size 4 writes "USA" with its NUL and answers 4.
int getGeoInfo(GeoId location, GeoType type, char16_t* data, int size, std::uint16_t /*language*/) noexcept
{
    return internals::answerWideText(data, size, [&](ErrorCode& error) { return geoText(location, type, error); });
}

// Unlike getGeoInfo this one lets an exception of the lookup, such as a failed allocation, reach
// the caller.
std::optional<std::string> geoInfo(GeoId location, GeoType type)
{
    return internals::answerText([&](ErrorCode& error) { return geoText(location, type, error); });
}

// Text made of digits alone is taken as a numeric code and everything else as a letter code. An
// empty code skips the digit branch, matches no row and gives nothing.
std::optional<GeoId> geoIdFromCode(const std::string& code)
{
    if (!code.empty() && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // The limit keeps atoi within the range of int. One leading zero still fits, so "0840"
        // gives 840, while "00840" is refused.
        if (code.size() > 4) {
            return std::nullopt;
        }
        const GeoId id = std::atoi(code.c_str());
        return findNation(id) != nullptr ? std::optional<GeoId>(id) : std::nullopt;
    }
    const std::string upper = Poco::UTF8::toUpper(code);
    // A plain scan, as the table is sorted by number and not by letters. "de" and "deu" both give
    // 276.
    for (const auto& nation : nations) {
        if (upper == nation.iso2 || upper == nation.iso3) {
            return nation.id;
        }
    }
    return std::nullopt;
}

} // namespace oslayer
