#include "base/lang.h"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace corvane
