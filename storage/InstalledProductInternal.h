#pragma once
// The reading of an installed base product's row of the all-entries query into its record, shared by
// the retrieval of one product (InstalledProduct.cpp) and the walk over all of them
// (InstalledProductWalk.cpp).

#include "foundation/windows/Language.h"
#include "foundation/Optional.h"
#include "storage/ColumnReaders.h"
#include "storage/InstalledProduct.h"
#include "storage/PreparedQuery.h"

#include <cstdint>
#include <map>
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

/// The record of a row of the all-entries query, its parts aside. Column 0 is the product id; `id`
/// is its text.
inline InstalledProductRecord readRecord(const sql_fundamentals::PreparedQuery& row, std::string id,
                                         Languages& languages)
{
    InstalledProductRecord record;
    record.productId = std::move(id);
    record.generation = sql_fundamentals::readUInt8(row, 1, "generation");
    record.language = languages.of(sql_fundamentals::readText(row, 2, "code"));
    record.installationPath = sql_fundamentals::readText(row, 3, "installationPath");
    record.installationId = sql_fundamentals::readInt64(row, 4, "installationId");
    record.buildId = toBuildId(sql_fundamentals::readNullableInt64(row, 5, "buildId"));
    record.branch = sql_fundamentals::readNullableText(row, 6, "branch");
    record.latestBuildId = toBuildId(sql_fundamentals::readNullableInt64(row, 8, "latestBuildId"));
    record.installationDate = sql_fundamentals::readNullableTimePoint(row, 7, "installationDate");
    return record;
}

} // namespace holvex::product_management::internals
