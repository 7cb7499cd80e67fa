/*
 * Keeps the site table and scans it for a key; returned pointers stay valid because the table is
 * static.
 */
#include "page/game_sites.h"

#include <corvane/build_config.h>

namespace corvane {

const std::array<GameSite, 2> GAME_SITES{{
    {build::OFFICIAL_SITE, build::OFFICIAL_NAME},
    {build::PRIVATE_SITE, build::PRIVATE_NAME},
}};

const GameSite* find_game_site(std::string_view site_key) {
    for (const GameSite& site : GAME_SITES)
        if (site.host == site_key) return &site;
    return nullptr;
}

}  // namespace corvane
