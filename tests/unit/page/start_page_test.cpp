// The calls out to the start page: the exact script texts its functions are called with. That none reaches
// whatever is shown once the endpoint has shut is the web page's (web_page_test.cpp).
#include "page/start_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace corvane
