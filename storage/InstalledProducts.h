#pragma once
// The process-wide cache of the desktop client's installed base products, filled once from its
// database on first use. The launcher asks it whether a product id is installed. It keeps each
// product as its record (InstalledProduct.h), which holds everything the entity does in the room of
// its row: the entity is made only when asked for.
//
// A real library holds some hundreds of installed games; a database listing far more (a broken or
// hostile one) must not take the launcher's memory with it. The cache keeps at most
// wholeProductsBound products whole; of any further product it keeps only the id, so that every
// installed product is still answered as installed.

#include "storage/InstalledProduct.h"

#include <cstddef>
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

    /// How many products the cache keeps whole (as records), the first in the database's order.
    static constexpr std::size_t wholeProductsBound = 10000;

    /// Whether the id is an installed base product (kept whole or by its id). Takes the cache mutex
    /// itself.
    bool isInstalled(const std::string& productId) const;

    /// Copies of the products kept whole, in product id order.
    std::vector<InstalledProduct> products() const;

private:
    InstalledProducts();

    void populateCache();

    mutable std::mutex cacheMutex_;
    /// The products kept whole, each id once (at its first row).
    InstalledProductRecords records_;
    /// The ids of the installed products past the bound, sorted, each once.
    std::vector<std::string> idsPastBound_;
};

} // namespace holvex::product_management
