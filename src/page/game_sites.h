#pragma once
// The two game sites the launcher opens. Each host is also the site key the start page sends.
#include <array>
#include <string>
#include <string_view>

namespace corvane {

struct GameSite {
    std::string_view host;
    std::string_view display_name;  // title of the site's button on the start page
    std::string start_url() const { return "https://" + std::string(host) + "/"; }
};

// Row 1 the official server, row 2 the private server; hosts come from the build settings.
extern const std::array<GameSite, 2> GAME_SITES;

// The row whose host equals the site key exactly, or nullptr.
const GameSite* find_game_site(std::string_view site_key);

}  // namespace corvane
