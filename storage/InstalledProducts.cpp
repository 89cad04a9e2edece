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
    return records_.find(productId) != nullptr
           || std::binary_search(idsPastBound_.begin(), idsPastBound_.end(), productId);
}

std::vector<InstalledProduct> InstalledProducts::products() const
{
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const std::vector<InstalledProductRecord>& records = records_.records;
    std::vector<std::size_t> idOrder(records.size());
    std::iota(idOrder.begin(), idOrder.end(), std::size_t{0});
    std::sort(idOrder.begin(), idOrder.end(), [&records](std::size_t left, std::size_t right) {
        return records[left].productId < records[right].productId;
    });
    std::vector<InstalledProduct> copies;
    copies.reserve(idOrder.size());
    for (const std::size_t index : idOrder) {
        copies.push_back(records[index].product());
    }
    return copies;
}

void InstalledProducts::populateCache()
{
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const fundamentals::ScopedAction storageAccess("Disabling Storage Access for allEntries of InstalledProduct entities.",
                                                   [] {});
    product_storage::holvex_db::HolvexDb database("InstalledProducts Load All");
    // The walk's records are kept as they are, with its index of their numbers: a large library is
    // held once, never once more as entities.
    sql_fundamentals::allEntries<InstalledProduct>(
        database.session(), records_, wholeProductsBound,
        [this](std::string&& productId) { idsPastBound_.push_back(std::move(productId)); });
    if (idsPastBound_.empty()) {
        return;
    }
    std::sort(idsPastBound_.begin(), idsPastBound_.end());
    idsPastBound_.erase(std::unique(idsPastBound_.begin(), idsPastBound_.end()), idsPastBound_.end());
    idsPastBound_.shrink_to_fit();
    logging::logWarning("The desktop client's database lists {} installed products, more than the {} kept whole: "
                        "the other {} are known by their ids only.",
                        records_.records.size() + idsPastBound_.size(), records_.records.size(),
                        idsPastBound_.size());
}

} // namespace holvex::product_management
