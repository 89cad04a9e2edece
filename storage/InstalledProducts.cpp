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

bool InstalledProducts::isInstalled(const std::string& productId) const
{
    std::lock_guard<std::mutex> lock(cacheMutex_);
    return cache_.count(productId) != 0 || std::binary_search(idsPastBound_.begin(), idsPastBound_.end(), productId);
}

std::vector<InstalledProduct> InstalledProducts::products() const
{
    std::lock_guard<std::mutex> lock(cacheMutex_);
    std::vector<InstalledProduct> copies;
    copies.reserve(cache_.size());
    for (const auto& entry : cache_) {
        copies.push_back(entry.second);
    }
    return copies;
}

void InstalledProducts::populateCache()
{
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const fundamentals::ScopedAction storageAccess("Disabling Storage Access for allEntries of InstalledProduct entities.",
                                                   [] {});
    product_storage::holvex_db::HolvexDb database("InstalledProducts Load All");
    // Straight into the map: a large library is held once, not once more in a list of products.
    sql_fundamentals::allEntries<InstalledProduct>(
        database.session(),
        [this](InstalledProduct&& product) {
            const std::string productId = product.productId();
            cache_.emplace(productId, std::move(product));
        },
        wholeProductsBound, [this](std::string&& productId) { idsPastBound_.push_back(std::move(productId)); });
    if (idsPastBound_.empty()) {
        return;
    }
    std::sort(idsPastBound_.begin(), idsPastBound_.end());
    idsPastBound_.erase(std::unique(idsPastBound_.begin(), idsPastBound_.end()), idsPastBound_.end());
    idsPastBound_.shrink_to_fit();
    logging::logWarning("The desktop client's database lists {} installed products, more than the {} kept whole: "
                        "the other {} are known by their ids only.",
                        cache_.size() + idsPastBound_.size(), cache_.size(), idsPastBound_.size());
}

} // namespace holvex::product_management
