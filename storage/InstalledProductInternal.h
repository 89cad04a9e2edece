#pragma once
// The reading of an installed base product's row of the all-entries query, shared by the retrieval
// of one product (InstalledProduct.cpp) and the walk over all of them (InstalledProductWalk.cpp).

#include "foundation/Language.h"
#include "foundation/Optional.h"
#include "storage/ColumnReaders.h"
#include "storage/InstalledProduct.h"
#include "storage/PreparedQuery.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace holvex::product_management::internals {

namespace language = fundamentals::language;

inline fundamentals::Optional<std::uint64_t> toBuildId(const fundamentals::Optional<std::int64_t>& value)
{
    if (!value.hasValue()) {
        return {};
    }
    return static_cast<std::uint64_t>(value.value());
}

/// The language of a code as language::fromCode answers it; the rows repeat a handful of codes.
class Languages {
public:
    language::QuvLanguage of(const std::string& code)
    {
        const auto known = languages_.find(code);
        if (known != languages_.end()) {
            return known->second;
        }
        const language::QuvLanguage found = language::fromCode(code);
        languages_.emplace(code, found);
        return found;
    }

private:
    std::map<std::string, language::QuvLanguage> languages_;
};

/// What a row of the all-entries query says of its product, the DLCs, settings and configuration
/// aside. Column 0 is the product id.
struct BaseRow {
    BaseRow(const sql_fundamentals::PreparedQuery& row, std::string id, Languages& languages)
    {
        productId = std::move(id);
        generation = sql_fundamentals::readUInt8(row, 1, "generation");
        installedLanguage = languages.of(sql_fundamentals::readText(row, 2, "code"));
        installationPath = sql_fundamentals::readText(row, 3, "installationPath");
        installationId = sql_fundamentals::readInt64(row, 4, "installationId");
        buildId = toBuildId(sql_fundamentals::readNullableInt64(row, 5, "buildId"));
        branch = sql_fundamentals::readNullableText(row, 6, "branch");
        latestBuildId = toBuildId(sql_fundamentals::readNullableInt64(row, 8, "latestBuildId"));
        installationDate = sql_fundamentals::readNullableTimePoint(row, 7, "installationDate");
    }

    InstalledProductBuild build(std::set<std::string> dlcs)
    {
        return InstalledProductBuild{std::move(productId), buildId, latestBuildId, std::move(dlcs),
                                     installedLanguage, std::move(branch)};
    }

    std::string productId;
    std::uint8_t generation = 0;
    language::QuvLanguage installedLanguage = language::QuvLanguage::None;
    std::string installationPath;
    std::int64_t installationId = 0;
    fundamentals::Optional<std::uint64_t> buildId;
    fundamentals::Optional<std::string> branch;
    fundamentals::Optional<std::uint64_t> latestBuildId;
    fundamentals::Optional<InstalledProduct::InstallationDate> installationDate;
};

} // namespace holvex::product_management::internals
