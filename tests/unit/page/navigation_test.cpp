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

const std::string OFFICIAL(build::OFFICIAL_SITE);
const std::string PRIVATE(build::PRIVATE_SITE);

TEST(GameSites, ComeFromTheBuildInOrder) {
    EXPECT_EQ(GAME_SITES[0].host, build::OFFICIAL_SITE);
    EXPECT_EQ(GAME_SITES[1].host, build::PRIVATE_SITE);
    EXPECT_EQ(GAME_SITES[0].start_url(), "https://" + OFFICIAL + "/");
    EXPECT_EQ(GAME_SITES[1].display_name, build::PRIVATE_NAME);
    EXPECT_EQ(find_game_site(PRIVATE), &GAME_SITES[1]);
    EXPECT_EQ(find_game_site("www." + PRIVATE), nullptr);
    EXPECT_EQ(find_game_site(""), nullptr);
}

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

// With a clock that moves only when the test says so, and the gate's log lines kept.
struct Rules {
    explicit Rules(std::string origin = "http://corvane.localhost")
        : open(make_endpoint_open_flag()),
          loaded(std::make_shared<GamePageLoaded>()),
          os(std::filesystem::temp_directory_path()),
          rules(std::move(origin),
                BrowserGate(
                    browser_opener(os), [this] { return now; },
                    [this](std::string_view line) { log.emplace_back(line); }),
                open, loaded, [this] { ++start_page_failures; }) {}
    EndpointOpenFlag open;
    std::shared_ptr<GamePageLoaded> loaded;
    platform::FakeOs os;
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    std::vector<std::string> log;
    int start_page_failures = 0;
    NavigationRules rules;
};

TEST(NavigationRules, DecideEveryAddressAndWhatReachesTheBrowser) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_game_site(c.url), c.game_site);

        Rules nav;
        EXPECT_EQ(nav.rules.allow_navigation(c.url, UserGesture::Yes), c.nav == Nav::Allow);
        std::vector<std::string> expected;
        if (c.nav == Nav::RefuseAndOpen) expected.push_back(c.url);
        EXPECT_EQ(nav.os.opened_urls(), expected);

        Rules window;
        window.rules.on_new_window(c.url, UserGesture::Yes);
        expected.clear();
        if (c.new_window == NewWindow::Open) expected.push_back(c.url);
        EXPECT_EQ(window.os.opened_urls(), expected);
    }
}

TEST(NavigationRules, PageOriginComesFromTheBackend) {
    Rules webkit("corvane://localhost/");
    EXPECT_TRUE(webkit.rules.allow_navigation("corvane://localhost/login.html", UserGesture::Yes));
    EXPECT_FALSE(webkit.rules.allow_navigation("http://corvane.localhost/login.html", UserGesture::Yes));
    EXPECT_EQ(webkit.os.opened_urls(), std::vector<std::string>{"http://corvane.localhost/login.html"});
}

// The endpoint shuts once game content is shown (the commit), not when its load merely starts; only a
// finished game page arms the tools, with its own address.
TEST(NavigationRules, GameContentShutsTheEndpointAndOnlyAFinishedPageArmsTheTools) {
    const std::string game = "https://" + OFFICIAL + "/";
    struct LoadCase {
        const char* name;
        std::vector<std::pair<LoadEvent, std::string>> events;
        bool endpoint_open;
        std::optional<std::string> armed;
    };
    const std::vector<LoadCase> cases = {
        {"started only", {{LoadEvent::Started, game}}, true, std::nullopt},
        {"committed", {{LoadEvent::Started, game}, {LoadEvent::Committed, game}}, false, std::nullopt},
        {"finished",
         {{LoadEvent::Started, game}, {LoadEvent::Committed, game}, {LoadEvent::Finished, game}},
         false,
         game},
        {"a subdomain's page",
         {{LoadEvent::Finished, "https://www." + PRIVATE + "/x"}},
         false,
         "https://www." + PRIVATE + "/x"},
        {"failed after its content came",
         {{LoadEvent::Started, game}, {LoadEvent::Committed, game}, {LoadEvent::Failed, game}},
         false,
         std::nullopt},
        {"the start page",
         {{LoadEvent::Committed, "corvane://localhost/login.html"},
          {LoadEvent::Finished, "corvane://localhost/login.html"}},
         true,
         std::nullopt},
        {"an outside page",
         {{LoadEvent::Committed, "https://example.org/"}, {LoadEvent::Finished, "https://example.org/"}},
         true,
         std::nullopt},
        {"a look-alike",
         {{LoadEvent::Finished, "https://" + OFFICIAL + "@evil.example/"}},
         true,
         std::nullopt},
        {"about:blank",
         {{LoadEvent::Started, "about:blank"}, {LoadEvent::Finished, "about:blank"}},
         true,
         std::nullopt},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rules r;
        for (const auto& [event, url] : c.events) r.rules.on_page_load(event, url);
        EXPECT_EQ(r.open->load(), c.endpoint_open);
        EXPECT_EQ(r.loaded->take(), c.armed);
    }

    // Nothing reopens the endpoint: the start page loading again afterwards leaves it shut.
    Rules r;
    r.rules.on_page_load(LoadEvent::Committed, game);
    r.rules.on_page_load(LoadEvent::Finished, "corvane://localhost/login.html");
    EXPECT_FALSE(r.open->load());
}

// A load from the start page that ends before showing anything (the game host does not resolve, its
// certificate is refused, it redirected outside) leaves the start page in place, and says so once.
TEST(NavigationRules, ALoadThatFailsOverTheStartPageKeepsItAndTellsTheController) {
    const std::string game = "https://" + OFFICIAL + "/";
    Rules r;
    r.rules.on_page_load(LoadEvent::Started, game);
    EXPECT_TRUE(r.rules.keep_page_after_failure(game, UserGesture::Yes));
    r.rules.on_page_load(LoadEvent::Failed, game);
    EXPECT_EQ(r.start_page_failures, 1);
    EXPECT_TRUE(r.open->load());
    // A second choice that works.
    r.rules.on_page_load(LoadEvent::Started, game);
    r.rules.on_page_load(LoadEvent::Committed, game);
    r.rules.on_page_load(LoadEvent::Finished, game);
    EXPECT_EQ(r.start_page_failures, 1);
    EXPECT_FALSE(r.open->load());
    EXPECT_TRUE(r.os.opened_urls().empty());

    // Once the game is shown, a game load that fails is the web view's to show, and the controller hears
    // nothing.
    r.rules.on_page_load(LoadEvent::Started, game + "next");
    EXPECT_FALSE(r.rules.keep_page_after_failure(game + "next", UserGesture::Yes));
    r.rules.on_page_load(LoadEvent::Failed, game + "next");
    EXPECT_EQ(r.start_page_failures, 1);
}

// An outside address whose load failed before its response could be ruled is ruled then: it goes to the
// browser once and the page shown stays, over the start page or the game alike.
TEST(NavigationRules, AnOutsideLoadThatFailedEarlyIsRuledThen) {
    for (bool over_start_page : {true, false}) {
        SCOPED_TRACE(over_start_page ? "over the start page" : "over the game");
        Rules r;
        if (!over_start_page) r.rules.on_page_load(LoadEvent::Committed, "https://" + OFFICIAL + "/");
        EXPECT_TRUE(r.rules.keep_page_after_failure("https://unreachable.example/", UserGesture::Yes));
        EXPECT_EQ(r.os.opened_urls(), std::vector<std::string>{"https://unreachable.example/"});
    }
}

// Only what the user's own input asked for reaches the browser, and one address a second at most: a page's
// timer gets nothing there, whichever way it asks, and a user's burst of clicks gets its first.
TEST(NavigationRules, OnlyTheUsersInputReachesTheBrowserAtMostOnceASecond) {
    using std::chrono::milliseconds;
    enum class Path { Navigation, FailedEarly, NewWindow };
    struct RateCase {
        const char* name;
        Path path;
        std::string inputs;  // one ask per letter: 'u' the user's input started it, 's' a script alone
        milliseconds step;   // the clock between two asks
        std::size_t opens;
        std::size_t log_lines;
    };
    const std::string scripts(20, 's');
    const std::string clicks(20, 'u');
    const RateCase cases[] = {
        {"script navigation x20", Path::Navigation, scripts, milliseconds(50), 0, 1},
        {"failed-early load without input x20", Path::FailedEarly, scripts, milliseconds(50), 0, 1},
        {"window.open without input x20", Path::NewWindow, scripts, milliseconds(50), 0, 1},
        {"script navigation x20 over two seconds", Path::Navigation, scripts, milliseconds(100), 0, 2},
        {"one link click", Path::Navigation, "u", milliseconds(0), 1, 0},
        {"one click that opens a window", Path::NewWindow, "u", milliseconds(0), 1, 0},
        {"one click whose load failed early", Path::FailedEarly, "u", milliseconds(0), 1, 0},
        {"20 clicks in a second", Path::Navigation, clicks, milliseconds(50), 1, 1},
        {"20 window clicks in a second", Path::NewWindow, clicks, milliseconds(50), 1, 1},
        {"clicks a second apart", Path::Navigation, "uuu", milliseconds(1000), 3, 0},
        {"clicks just under a second apart", Path::Navigation, "uuu", milliseconds(999), 2, 1},
        {"a script's ask does not use up the click after it", Path::Navigation, "su", milliseconds(10), 1, 1},
    };
    const std::string outside = "https://forum.example/thread?session=secret";
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rules r;
        r.rules.on_page_load(LoadEvent::Committed, "https://" + OFFICIAL + "/");
        for (char input : c.inputs) {
            const UserGesture gesture = input == 'u' ? UserGesture::Yes : UserGesture::No;
            switch (c.path) {
                case Path::Navigation:
                    EXPECT_FALSE(r.rules.allow_navigation(outside, gesture));
                    break;
                case Path::FailedEarly:
                    EXPECT_TRUE(r.rules.keep_page_after_failure(outside, gesture)) << "the game page stays";
                    break;
                case Path::NewWindow:
                    r.rules.on_new_window(outside, gesture);
                    break;
            }
            r.now += c.step;
        }
        EXPECT_EQ(r.os.opened_urls(), std::vector<std::string>(c.opens, outside));
        EXPECT_EQ(r.log.size(), c.log_lines);
        for (const std::string& line : r.log)
            EXPECT_EQ(line.find("forum.example"), std::string::npos) << line;
    }
    // The allowed addresses are the web view's own business whoever asks: nothing is refused for want of
    // input.
    Rules r;
    EXPECT_TRUE(r.rules.allow_navigation("https://" + OFFICIAL + "/", UserGesture::No));
    EXPECT_TRUE(r.rules.allow_navigation("corvane://localhost/login.html", UserGesture::No));
    EXPECT_TRUE(r.os.opened_urls().empty());
}

}  // namespace
}  // namespace corvane
