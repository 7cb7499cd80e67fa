// Command-line quoting, checked against the system's own parser, UTF-8/UTF-16 conversion and the texts of
// failed calls.
// clang-format off
#include <windows.h>  // first: shellapi.h relies on its types
// clang-format on
#include <gtest/gtest.h>
#include <shellapi.h>

#include "platform/win32/win32_text.h"

namespace corvane::platform::win32 {
namespace {

std::vector<std::wstring> split(const std::wstring& line) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    std::vector<std::wstring> out(argv, argv + argc);
    LocalFree(argv);
    return out;
}

TEST(CommandLine, EveryArgumentReadsBackUnchanged) {
    struct Case {
        std::wstring arg;
        std::wstring quoted;
    };
    const Case cases[] = {
        {L"abc", L"abc"},
        {L"url.dll,FileProtocolHandler", L"url.dll,FileProtocolHandler"},
        {L"", L"\"\""},
        {L"a b", L"\"a b\""},
        {L"a\tb", L"\"a\tb\""},
        {L"a\"b", L"\"a\\\"b\""},
        {L"a\\b", L"a\\b"},
        {L"a\\\\b c", L"\"a\\\\b c\""},
        {L"a b\\", L"\"a b\\\\\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
        {L"\"", L"\"\\\"\""},
        {L"\\\\server\\share\\x y\\", L"\"\\\\server\\share\\x y\\\\\""},
        {L"javascript:alert(\"a\\nb\");close()", L"\"javascript:alert(\\\"a\\nb\\\");close()\""},
        {L"\u7121\u6cd5 \u958b\u555f", L"\"\u7121\u6cd5 \u958b\u555f\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.arg));
        EXPECT_EQ(quote_argument(c.arg), c.quoted);
        auto argv = split(command_line(L"prog", {c.arg, L"next"}));
        ASSERT_EQ(argv.size(), 3u);
        EXPECT_EQ(argv[0], L"prog");
        EXPECT_EQ(argv[1], c.arg);
        EXPECT_EQ(argv[2], L"next");
    }
}

TEST(Utf, RoundTripsOutsideTheBasicPlane) {
    const std::string text = "Corvane \xE2\x98\x85 \xE7\x84\xA1 \xF0\x9F\x8E\xAE";  // star, CJK, an emoji
    std::wstring wide = widen(text);
    EXPECT_EQ(wide, L"Corvane \u2605 \u7121 \U0001F3AE");
    EXPECT_EQ(narrow(wide), text);
    EXPECT_EQ(widen(""), L"");
}

// Both kinds of failed call read alike: what failed, the code as its kind shows it, the system's text
// with no line end behind it.
TEST(FailureText, NamesTheCallTheCodeAndTheSystemsText) {
    const std::string hr = hresult_text("Navigate", static_cast<long>(0x80070005L));
    EXPECT_EQ(hr.rfind("Navigate failed (0x80070005)", 0), 0u) << hr;
    SetLastError(ERROR_FILE_NOT_FOUND);
    const std::string last = last_error_text("CreateFileW");
    EXPECT_EQ(last.rfind("CreateFileW failed (error 2)", 0), 0u) << last;
    for (const std::string& text : {hr, last}) {
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.back(), '\n');
        EXPECT_NE(text.back(), '\r');
        EXPECT_NE(text.back(), ' ');
    }
    // A code the system has no text for keeps the rest.
    EXPECT_EQ(hresult_text("X", 0x20001234L), "X failed (0x20001234)");
}

}  // namespace
}  // namespace corvane::platform::win32
