#include "storage/InstalledProducts.h"

#include "foundation/ScopedAction.h"
#include "storage/HolvexDb.h"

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
    return cache_.count(productId) != 0;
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
    sql_fundamentals::allEntries<InstalledProduct>(database.session(), [this](InstalledProduct&& product) {
        const std::string productId = product.productId();
        cache_.emplace(productId, std::move(product));
    });
}

} // namespace holvex::product_management
