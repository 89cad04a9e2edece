#pragma once
// What the programs ask of the desktop client's preferences store through an interface.

#include "foundation/windows/Language.h"
#include "foundation/Optional.h"

#include <string>

namespace holvex::preferences {

class PreferencesInterface {
public:
    virtual ~PreferencesInterface() = default;
    virtual std::string libraryPath() = 0;
    virtual fundamentals::language::QuvLanguage language() = 0;
    virtual void setCampaignParamsForLogIn(const fundamentals::Optional<std::string>& params) = 0;
};

} // namespace holvex::preferences
