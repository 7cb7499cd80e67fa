/*
 * Checks the path from environment variables to the language of a text. ui_locale_setting picks
 * one raw value through a lookup callback, locale_tag turns it into a tag, and interface_lang
 * reduces either form to Zh or En. lang_of is the separate, strict reading of a bare code. Only
 * the first test touches shared state: set_english changes what pick_text and lang_code return,
 * and it is left on English at the end.
 */
#include "base/lang.h"

#include <gtest/gtest.h>

#include <map>

#include "base/system_locale.h"

namespace corvane {
namespace {

TEST(PickText, FollowsTheInterfaceLanguageAtTheMomentOfUse) {
    const TextPair pair{"已登出。", "Signed out."};
    set_english(false);
    EXPECT_EQ(pick_text(pair), "已登出。");
    EXPECT_EQ(lang_code(), "zh");
    set_english(true);
    EXPECT_EQ(pick_text(pair), "Signed out.");
    EXPECT_EQ(lang_code(), "en");
    // An explicit Lang ignores the switch: English is still set here, yet Zh gives the Chinese
    // text.
    EXPECT_EQ(pair.pick(Lang::Zh), "已登出。");
    EXPECT_EQ(pair.pick(Lang::En), "Signed out.");
}

// The launcher reads a page's code with Chinese as the default, the service a request's with English: one
// rule, two defaults.
TEST(LangOf, ExactCodesAndTheReadersDefault) {
    struct Case {
        const char* code;
        Lang launcher;
        Lang service;
    };
    // Matching is case-sensitive and whole-string, so "en-US" is English for the service only
    // through its default; the launcher reads the same code as Chinese.
    const Case cases[] = {
        {"en", Lang::En, Lang::En},    {"zh", Lang::Zh, Lang::Zh},    {"", Lang::Zh, Lang::En},
        {"EN", Lang::Zh, Lang::En},    {"ZH", Lang::Zh, Lang::En},    {"de", Lang::Zh, Lang::En},
        {"en-US", Lang::Zh, Lang::En}, {"zh-TW", Lang::Zh, Lang::En},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lang_of(c.code, Lang::Zh), c.launcher) << c.code;
        EXPECT_EQ(lang_of(c.code, Lang::En), c.service) << c.code;
    }
}

// What the Os hands on: Windows locale names (neutral ones too) and Linux tags.
TEST(InterfaceLang, ChineseIsThePrimaryLanguageZhInEveryRegionAndScript) {
    struct Case {
        const char* locale;
        Lang lang;
    };
    // "zhx-XX" rules out a bare prefix test on "zh": the primary language must end there.
    const Case cases[] = {
        {"zh-TW", Lang::Zh},   {"zh-CN", Lang::Zh},   {"zh-HK", Lang::Zh}, {"zh-SG", Lang::Zh},
        {"zh-Hans", Lang::Zh}, {"zh-Hant", Lang::Zh}, {"zh", Lang::Zh},    {"en-US", Lang::En},
        {"en", Lang::En},      {"de-DE", Lang::En},   {"ja-JP", Lang::En}, {"ko-KR", Lang::En},
        {"zhx-XX", Lang::En},  {"", Lang::En},
    };
    for (const Case& c : cases) EXPECT_EQ(interface_lang(c.locale), c.lang) << c.locale;
}

TEST(UiLocale, FirstSetVariableDecides) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string setting;
        bool chinese;
        std::string tag;
    };
    // LANGUAGE comes before LC_ALL, and LC_ALL and LC_MESSAGES before LANG. Only the first entry
    // of a LANGUAGE list counts, so "zh_TW:en" gives "zh_TW". The tag drops the charset and
    // modifier: "sr_RS@latin" becomes "sr-RS". C, POSIX and no setting fall back to "en-US".
    const Case cases[] = {
        {{}, "", false, "en-US"},
        {{{"LANG", "zh_TW.UTF-8"}}, "zh_TW.UTF-8", true, "zh-TW"},
        {{{"LANG", "zh_CN.UTF-8"}}, "zh_CN.UTF-8", true, "zh-CN"},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "zh_HK"}}, "zh_HK", true, "zh-HK"},
        {{{"LANG", "zh_TW.UTF-8"}, {"LC_ALL", "ja_JP.UTF-8"}}, "ja_JP.UTF-8", false, "ja-JP"},
        {{{"LANGUAGE", "zh_TW:en"}, {"LC_ALL", "C"}}, "zh_TW", true, "zh-TW"},
        {{{"LANGUAGE", ""}, {"LANG", "ko_KR.UTF-8"}}, "ko_KR.UTF-8", false, "ko-KR"},
        {{{"LANG", "C.UTF-8"}}, "C.UTF-8", false, "en-US"},
        {{{"LANG", "POSIX"}}, "POSIX", false, "en-US"},
        {{{"LANG", "zh"}}, "zh", true, "zh"},
        {{{"LANG", "zhx_XX"}}, "zhx_XX", false, "zhx-XX"},
        {{{"LANG", "sr_RS@latin"}}, "sr_RS@latin", false, "sr-RS"},
    };
    for (const Case& c : cases) {
        // A variable set to "" comes back as an empty string, not nullopt, so the row with an
        // empty LANGUAGE checks that such a value is passed over for LANG.
        std::string setting = ui_locale_setting([&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(setting, c.setting);
        EXPECT_EQ(interface_lang(setting) == Lang::Zh, c.chinese) << setting;
        // The decision is the same on the raw setting and on the tag the Os hands on.
        EXPECT_EQ(interface_lang(locale_tag(setting)) == Lang::Zh, c.chinese) << setting;
        EXPECT_EQ(locale_tag(setting), c.tag) << setting;
    }
}

}  // namespace
}  // namespace corvane
