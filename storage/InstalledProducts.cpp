#include "storage/InstalledProducts.h"

#include "foundation/ScopedAction.h"
#include "logging/LogTemplate.h"
#include "storage/HolvexDb.h"

#include <algorithm>

namespace holvex::product_management {

InstalledProducts& InstalledProducts::instance()
{
    // A constructor that throws leaves the static unmade; the next call builds it again.
    static InstalledProducts cache;
    return cache;
}

InstalledProducts::InstalledProducts()
{
    populateCache();
}

namespace {

bool idBefore(const InstalledProductRecord& record, const std::string& productId)
{
    return record.productId < productId;
}

} // namespace

bool InstalledProducts::isInstalled(const std::string& productId) const
{
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const auto record = std::lower_bound(records_.begin(), records_.end(), productId, idBefore);
    return (record != records_.end() && record->productId == productId)
           || std::binary_search(idsPastBound_.begin(), idsPastBound_.end(), productId);
}

std::vector<InstalledProduct> InstalledProducts::products() const
{
    std::lock_guard<std::mutex> lock(cacheMutex_);
    std::vector<InstalledProduct> copies;
    copies.reserve(records_.size());
    for (const InstalledProductRecord& record : records_) {
        copies.push_back(record.product());
    }
    return copies;
}

void InstalledProducts::populateCache()
{
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const fundamentals::ScopedAction storageAccess("Disabling Storage Access for allEntries of InstalledProduct entities.",
                                                   [] {});
    product_storage::holvex_db::HolvexDb database("InstalledProducts Load All");
    // The walk's records are kept as they are: a large library is held once, never once more as entities.
    sql_fundamentals::allEntries<InstalledProduct>(
        database.session(), records_, wholeProductsBound,
        [this](std::string&& productId) { idsPastBound_.push_back(std::move(productId)); });
    // Each product is recorded once, so their ids differ: the order of equal ids does not arise.
    std::sort(records_.begin(), records_.end(),
              [](const InstalledProductRecord& left, const InstalledProductRecord& right) {
                  return left.productId < right.productId;
              });
    if (idsPastBound_.empty()) {
        return;
    }
    std::sort(idsPastBound_.begin(), idsPastBound_.end());
    idsPastBound_.erase(std::unique(idsPastBound_.begin(), idsPastBound_.end()), idsPastBound_.end());
    idsPastBound_.shrink_to_fit();
    logging::logWarning("The desktop client's database lists {} installed products, more than the {} kept whole: "
                        "the other {} are known by their ids only.",
                        records_.size() + idsPastBound_.size(), records_.size(), idsPastBound_.size());
}

} // namespace holvex::product_management
