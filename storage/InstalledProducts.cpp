#include "storage/InstalledProducts.h"

#include "foundation/ScopedAction.h"
#include "logging/LogTemplate.h"
#include "storage/HolvexDb.h"

#include <algorithm>
#include <numeric>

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

bool InstalledProducts::isInstalled(const std::string& productId) const
{
    std::lock_guard<std::mutex> lock(cacheMutex_);
    return ids_.count(productId) != 0 || std::binary_search(idsPastBound_.begin(), idsPastBound_.end(), productId);
}

std::vector<InstalledProduct> InstalledProducts::products() const
{
    std::lock_guard<std::mutex> lock(cacheMutex_);
    std::vector<std::size_t> idOrder(records_.size());
    std::iota(idOrder.begin(), idOrder.end(), std::size_t{0});
    std::sort(idOrder.begin(), idOrder.end(), [this](std::size_t left, std::size_t right) {
        return records_[left].productId < records_[right].productId;
    });
    std::vector<InstalledProduct> copies;
    copies.reserve(idOrder.size());
    for (const std::size_t index : idOrder) {
        copies.push_back(records_[index].product());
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
    // The records stay where the walk made them, and are never moved again: the set names their ids
    // in place. Sorting them would cost more than the few questions the launcher asks.
    ids_.reserve(records_.size());
    for (const InstalledProductRecord& record : records_) {
        ids_.insert(record.productId);
    }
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
