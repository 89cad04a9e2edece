// Test support: prints the text form of every installed base product that the installed-products
// cache reads from the desktop client's database in a storage folder, one a line, in product id
// order.
//
//   orv-installed-products <storage folder>
//
// Exit codes: 0 listed, 1 reading failed (the error's message on standard error), 2 usage.

#include "foundation/TracedError.h"
#include "storage/InstalledProducts.h"
#include "storage/StorageFolder.h"

#include <iostream>
#include <string>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::cerr << "usage: orv-installed-products <storage folder>\n";
        return 2;
    }
    const std::string folder = argv[1];
    holvex::sql_fundamentals::setStorageFolderProvider([folder] { return folder; });
    try {
        for (const auto& product : holvex::product_management::InstalledProducts::instance().products()) {
            std::cout << product << '\n';
        }
        std::cout.flush();
        return std::cout ? 0 : 1;
    } catch (const holvex::error_handling::TracedError& error) {
        std::cerr << error.message() << '\n';
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
    }
    return 1;
}
