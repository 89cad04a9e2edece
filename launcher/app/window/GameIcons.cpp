/*
 * Picks the resource path of the window icon from the initial game and registers the icons those
 * paths point into. A path resolves only after the registration has run, so that call has to come
 * before the first icon is loaded.
 */
#include "launcher/app/window/GameIcons.h"

#include <QtGlobal>

// Q_INIT_RESOURCE names a function of the global namespace.
static void initialiseIconsResource()
{
    Q_INIT_RESOURCE(icons);
}

namespace orv::launcher_application {

QString gameIconResource(const environment::OrvGameId& initialGame,
                         const holvex::fundamentals::Optional<game_handling::GameData>& newestSave)
{
    if (initialGame == environment::nexvalePrimeGameId) {
        // Both optionals are tested before they are dereferenced; the order of the terms matters.
        const bool female = newestSave && newestSave->bodyGender
            && *newestSave->bodyGender == game_handling::GameData::Gender::Female;
        return female ? nexvalePrimeFemaleIcon : nexvalePrimeMaleIcon;
    }
    if (initialGame == environment::tarnelGameId) {
        return tarnelIcon;
    }
    if (initialGame == environment::tarnelEmberholdGameId) {
        return tarnelEmberholdIcon;
    }
    return launcherIcon;
}

void initialiseGameIconResources()
{
    initialiseIconsResource();
}

} // namespace orv::launcher_application
