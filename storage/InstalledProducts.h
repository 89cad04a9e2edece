#pragma once
// The process-wide cache of the desktop client's installed base products, filled once from its
// database on first use. The launcher asks it whether a product id is installed.

#include "storage/InstalledProduct.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace holvex::product_management {

class InstalledProducts {
public:
    /// The cache, filled on the first call. When filling fails, the error reaches the caller and
    /// the next call tries again.
    static InstalledProducts& instance();

    InstalledProducts(const InstalledProducts&) = delete;
    InstalledProducts& operator=(const InstalledProducts&) = delete;

    /// Whether the id is an installed base product. Takes the cache mutex itself.
    bool isInstalled(const std::string& productId) const;

    /// Copies of the cached products, in product id order.
    std::vector<InstalledProduct> products() const;

private:
    InstalledProducts();

    void populateCache();

    mutable std::mutex cacheMutex_;
    std::map<std::string, InstalledProduct> cache_;
};

} // namespace holvex::product_management
