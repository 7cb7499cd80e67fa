/*
 * Checks which addresses the web view may load itself, which go to the system browser and which go
 * nowhere. A table gives each address three expected results: whether it counts as a game site,
 * what a navigation to it does, and what a new-window request does. The rules run over a fake
 * system that records opened addresses, so a refusal can be told from a refusal that also opens
 * the browser. The other tests cover the order and lookup of the game sites and the effect of the
 * page's origin.
 */
#include "page/navigation.h"

#include <corvane/build_config.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "page/game_sites.h"
#include "platform/fake/fake_platform.h"

namespace corvane {
namespace {

// CASES is built from these at start-up, so they have to stay above it in this file.
const std::string OFFICIAL(build::OFFICIAL_SITE);
const std::string PRIVATE(build::PRIVATE_SITE);

TEST(GameSites, ComeFromTheBuildInOrder) {
    EXPECT_EQ(GAME_SITES[0].host, build::OFFICIAL_SITE);
    EXPECT_EQ(GAME_SITES[1].host, build::PRIVATE_SITE);
    EXPECT_EQ(GAME_SITES[0].start_url(), "https://" + OFFICIAL + "/");
    EXPECT_EQ(GAME_SITES[1].display_name, build::PRIVATE_NAME);
    // Compares addresses: the lookup returns the table's own entry, not a copy.
    EXPECT_EQ(find_game_site(PRIVATE), &GAME_SITES[1]);
    EXPECT_EQ(find_game_site("www." + PRIVATE), nullptr);
    EXPECT_EQ(find_game_site(""), nullptr);
}

// RefuseAndOpen keeps the web view where it is and passes the address to the browser; Refuse does
// nothing further.
enum class Nav { Allow, RefuseAndOpen, Refuse };
enum class NewWindow { Open, Ignore };

struct Case {
    std::string url;
    bool game_site;
    Nav nav;
    NewWindow new_window;
};

const std::vector<Case> CASES = {
    // The page's own origins.
    {"http://corvane.localhost/login.html", false, Nav::Allow, NewWindow::Open},
    {"corvane://localhost/login.html", false, Nav::Allow, NewWindow::Ignore},
    {"corvane://anything", false, Nav::Allow, NewWindow::Ignore},
    {"http://corvane.localhost", false, Nav::RefuseAndOpen, NewWindow::Open},  // prefix needs the "/"
    {"http://corvane.localhost.evil.example/", false, Nav::RefuseAndOpen, NewWindow::Open},
    {"HTTP://corvane.localhost/", false, Nav::Refuse, NewWindow::Ignore},
    // Game sites.
    {"https://" + OFFICIAL + "/", true, Nav::Allow, NewWindow::Ignore},
    {"https://" + PRIVATE + "/play?x=1", true, Nav::Allow, NewWindow::Ignore},
    {"https://" + OFFICIAL, true, Nav::Allow, NewWindow::Ignore},
    {"https://" + OFFICIAL + "?q", true, Nav::Allow, NewWindow::Ignore},
    {"https://" + OFFICIAL + "#f", true, Nav::Allow, NewWindow::Ignore},
    {"https://www." + OFFICIAL + "/", true, Nav::Allow, NewWindow::Ignore},
    {"https://a.b." + PRIVATE + "/", true, Nav::Allow, NewWindow::Ignore},
    {"https://" + OFFICIAL + ":8443/", true, Nav::Allow, NewWindow::Ignore},
    // Look-alikes.
    {"http://" + OFFICIAL + "/", false, Nav::RefuseAndOpen, NewWindow::Open},
    {"HTTPS://" + OFFICIAL + "/", false, Nav::Refuse, NewWindow::Ignore},
    {"https://not" + OFFICIAL + "/", false, Nav::RefuseAndOpen, NewWindow::Open},
    {"https://" + OFFICIAL + ".evil.example/", false, Nav::RefuseAndOpen, NewWindow::Open},
    {"https://" + OFFICIAL + "@evil.example/", false, Nav::RefuseAndOpen, NewWindow::Open},
    {"https://" + OFFICIAL + ":1@evil.example/", false, Nav::RefuseAndOpen, NewWindow::Open},
    {"https://user@" + OFFICIAL + "/", false, Nav::RefuseAndOpen, NewWindow::Open},
    {"https://evil.example/?u=https://" + OFFICIAL + "/", false, Nav::RefuseAndOpen, NewWindow::Open},
    {"https://evil.example/@" + OFFICIAL, false, Nav::RefuseAndOpen, NewWindow::Open},
    {"https://." + OFFICIAL + "/", true, Nav::Allow, NewWindow::Ignore},  // no such host resolves
    {"https://", false, Nav::RefuseAndOpen, NewWindow::Open},
    {"https://example.org/", false, Nav::RefuseAndOpen, NewWindow::Open},
    // Other schemes.
    {"about:blank", false, Nav::Allow, NewWindow::Ignore},
    {"data:text/html,<b>x</b>", false, Nav::Allow, NewWindow::Ignore},
    {"blob:corvane://localhost/3f1c", false, Nav::Allow, NewWindow::Ignore},
    {"mailto:seller@example.org", false, Nav::Refuse, NewWindow::Ignore},
    {"javascript:alert(1)", false, Nav::Refuse, NewWindow::Ignore},
    {"file:///etc/passwd", false, Nav::Refuse, NewWindow::Ignore},
    {"ftp://example.org/", false, Nav::Refuse, NewWindow::Ignore},
    {"", false, Nav::Refuse, NewWindow::Ignore},
};

// The fake system is declared before the rules because the browser opener is made from it. With
// the fields swapped, the opener would be built on an object that does not exist yet.
struct Rules {
    explicit Rules(std::string origin = "http://corvane.localhost")
        : os(std::filesystem::temp_directory_path()),
          rules(std::move(origin), BrowserGate(browser_opener(os))) {}
    platform::FakeOs os;
    NavigationRules rules;
};

TEST(NavigationRules, DecideEveryAddressAndWhatReachesTheBrowser) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_game_site(c.url), c.game_site);

        // A new set for each question, so the list of opened addresses starts empty and the
        // navigation cannot add to what the new window is judged by.
        Rules nav;
        EXPECT_EQ(nav.rules.allow_navigation(c.url, UserGesture::Yes), c.nav == Nav::Allow);
        std::vector<std::string> expected;
        if (c.nav == Nav::RefuseAndOpen) expected.push_back(c.url);
        // Comparing the whole list also catches an address opened twice, or changed on its way to
        // the browser.
        EXPECT_EQ(nav.os.opened_urls(), expected);

        Rules window;
        window.rules.on_new_window(c.url, UserGesture::Yes);
        // The list still holds what the navigation expected, so it must be emptied before reuse.
        expected.clear();
        if (c.new_window == NewWindow::Open) expected.push_back(c.url);
        EXPECT_EQ(window.os.opened_urls(), expected);
    }
}

// The origin is given with a trailing slash here and without one in the default, and both must
// work. The table shows corvane addresses allowed even when the page lives at the http origin; the
// reverse does not hold, so here the http address is refused and sent to the browser like any
// other site.
TEST(NavigationRules, PageOriginComesFromTheBackend) {
    Rules webkit("corvane://localhost/");
    EXPECT_TRUE(webkit.rules.allow_navigation("corvane://localhost/login.html", UserGesture::Yes));
    EXPECT_FALSE(webkit.rules.allow_navigation("http://corvane.localhost/login.html", UserGesture::Yes));
    EXPECT_EQ(webkit.os.opened_urls(), std::vector<std::string>{"http://corvane.localhost/login.html"});
}

}  // namespace
}  // namespace corvane
