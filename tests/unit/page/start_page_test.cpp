// The calls out to the start page: the exact script texts its functions are called with, and that none
// reaches whatever is shown once the endpoint has shut.
#include "page/start_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace corvane {
namespace {

TEST(StartPage, ScriptTexts) {
    const struct {
        std::string made;
        std::string expected;
    } cases[] = {
        {busy_call("Signing in…"), R"(window.cvBusy("Signing in…"))"},
        {error_call("No connection."), R"(window.cvError("No connection."))"},
        {login_call(""), R"(window.cvLogin("", '', ''))"},
        {login_call("a@b.c"), R"(window.cvLogin("a@b.c", '', ''))"},
        {login_call("a@b.c", "text", LoginStatus::Refusal), R"(window.cvLogin("a@b.c", "text", 'bad'))"},
        {login_call("a@b.c", "Signed out.", LoginStatus::Notice),
         R"(window.cvLogin("a@b.c", "Signed out.", 'ok'))"},
        {pick_call(""), R"(window.cvPick(""))"},
        {pick_call("Version 9 is available."), R"(window.cvPick("Version 9 is available."))"},
        // Arguments are JSON string literals: quote, backslash and control characters escaped, a "{}" inside
        // an argument left alone, everything else (non-ASCII, "</script>", U+2028) written unchanged.
        {login_call("a\"b\\c", "line\nnext\t\x01 {}", LoginStatus::Refusal),
         R"(window.cvLogin("a\"b\\c", "line\nnext\t\u0001 {}", 'bad'))"},
        {error_call("請先登入。</script>\u2028"), "window.cvError(\"請先登入。</script>\u2028\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.made, c.expected);
}

TEST(StartPage, CallsStopOnceTheEndpointHasShut) {
    platform::FakeWebView web_view;
    EndpointOpenFlag endpoint_open = make_endpoint_open_flag();
    StartPage page(web_view, endpoint_open);
    auto show_each = [&] {
        page.show_busy("b");
        page.show_error("e");
        page.show_login("l@x");
        page.show_login("r@x", "no", LoginStatus::Refusal);
        page.show_pick("p");
    };
    show_each();
    EXPECT_EQ(web_view.scripts,
              (std::vector<std::string>{busy_call("b"), error_call("e"), login_call("l@x"),
                                        login_call("r@x", "no", LoginStatus::Refusal), pick_call("p")}));
    // A game-site page started loading: a game page may define the same functions and must not get our texts.
    endpoint_open->store(false);
    web_view.scripts.clear();
    show_each();
    EXPECT_TRUE(web_view.scripts.empty());
}

}  // namespace
}  // namespace corvane
