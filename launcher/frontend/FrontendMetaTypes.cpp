#include "launcher/frontend/FrontendMetaTypes.h"

#include "launcher/games/GameMetaTypes.h"

#include <QMap>
#include <QString>

#include <cstdint>

namespace orv::launcher_frontend {

void registerFrontendMetaTypes()
{
    game_handling::registerGameMetaTypes();
    qRegisterMetaType<holvex::authentication::AuthenticationMethod>("holvex::authentication::AuthenticationMethod");
    qRegisterMetaType<holvex::http::RefreshAccessTokenResult>("holvex::http::RefreshAccessTokenResult");
    qRegisterMetaType<holvex::http::SignInResult>("holvex::http::SignInResult");
    qRegisterMetaType<holvex::fundamentals::language::QuvLanguage>("holvex::fundamentals::language::QuvLanguage");
    qRegisterMetaType<holvex::fundamentals::Optional<std::string>>("holvex::fundamentals::Optional<std::string>");
    qRegisterMetaType<holvex::fundamentals::Optional<QString>>("holvex::fundamentals::Optional<QString>");
    qRegisterMetaType<holvex::fundamentals::Optional<bool>>("holvex::fundamentals::Optional<bool>");
    qRegisterMetaType<DetectedGamesByPlatform>();
    qRegisterMetaType<DetectedGamesByPlatform>("DetectedGamesByPlatform");
    qRegisterMetaType<GameIdSet>();
    qRegisterMetaType<GameIdSet>("GameIdSet");
    qRegisterMetaType<LastPlayedEditionsByGame>();
    qRegisterMetaType<LastPlayedEditionsByGame>("LastPlayedEditionsByGame");
    qRegisterMetaType<QMap<QString, QString>>("QMap<QString,QString>");
    qRegisterMetaType<std::uint32_t>("std::uint32_t");
}

} // namespace orv::launcher_frontend
