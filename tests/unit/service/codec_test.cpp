// Strict base64 and strict JSON: the readers every outside input goes through.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/strict_json.h"

namespace corvane {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(base64::encode(plain), text);
        EXPECT_EQ(base64::decode(text), std::optional<std::string>(plain)) << text;
    }
}

TEST(Base64, DecodingIsStrict) {
    const char* refused[] = {
        "Zg",      // padding missing
        "Zg=",     // padding short
        "Zg===",   // padding too long
        "Zm8",     // padding missing
        "Zh==",    // unused low bits not zero
        "Zm9=",    // unused low bits not zero
        "Zm 9v",   // space inside
        "Zm9v\n",  // line break at the end
        "Zm9v\r\nYg==",
        "-_8=",      // URL-safe alphabet
        "Zm9v=",     // padding after a full group
        "=Zm9",      // padding first
        "Zg==Zg==",  // data after padding
        "Zm9v*",     // other character
    };
    for (const char* text : refused) {
        EXPECT_EQ(base64::decode(text), std::nullopt) << text;
        std::string kept = "kept";
        EXPECT_FALSE(base64::decode_append(text, kept)) << text;
        EXPECT_EQ(kept, "kept") << text;
    }
    std::string out = "x";
    ASSERT_TRUE(base64::decode_append("Zm9vYg==", out));
    EXPECT_EQ(out, "xfoob");
}

TEST(StrictJson, ParsesOnlyOneCleanValue) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"a":1})", true},
        {" \t\r\n{\"a\":1} \n", true},
        {R"({"a":1,"a":2})", false},             // member named twice
        {R"({"o":{"x":1,"x":1}})", false},       // also when nested
        {R"({"o":{"x":1},"p":{"x":1}})", true},  // same name in sibling objects is fine
        {R"([{"x":1},{"x":2}])", true},
        {R"({"a":1} x)", false},                       // trailing garbage
        {R"({"a":1}{})", false},                       // two values
        {"\xEF\xBB\xBF{}", false},                     // byte-order mark
        {std::string("{\"a\":\"x\0y\"}", 11), false},  // NUL byte
        {std::string("{}\0", 3), false},
        {"{\"a\":\"\xff\"}", false},  // invalid UTF-8
        {"{/*c*/}", false},           // comments
        {"", false},
        {"   ", false},
        {R"({"a":1,})", false},
        {R"({'a':1})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(json::parse_strict(c.text).has_value(), c.ok) << c.text;
}

TEST(StrictJson, BoundsNesting) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(json::parse_strict(nested(json::MAX_DEPTH)).has_value());
    EXPECT_FALSE(json::parse_strict(nested(json::MAX_DEPTH + 1)).has_value());
    EXPECT_FALSE(json::parse_strict(nested(100000)).has_value());
    std::string objects;
    for (int i = 0; i <= json::MAX_DEPTH; ++i) objects += "{\"a\":";
    objects += "1" + std::string(json::MAX_DEPTH + 1, '}');
    EXPECT_FALSE(json::parse_strict(objects).has_value());
}

TEST(StrictJson, UnsignedIntegersOnly) {
    const struct {
        const char* text;
        json::Field field;
        std::uint64_t value;
    } cases[] = {
        {R"({"n":0})", json::Field::Ok, 0},
        {R"({"n":18446744073709551615})", json::Field::Ok, UINT64_MAX},
        {R"({"n":9223372036854775807})", json::Field::Ok, 9223372036854775807ULL},
        {R"({"n":-1})", json::Field::WrongType, 0},
        {R"({"n":1.5})", json::Field::WrongType, 0},
        {R"({"n":1.0})", json::Field::WrongType, 0},
        {R"({"n":1e3})", json::Field::WrongType, 0},
        {R"({"n":"1"})", json::Field::WrongType, 0},
        {R"({"n":18446744073709551616})", json::Field::WrongType, 0},
        {R"({"n":true})", json::Field::WrongType, 0},
        {R"({"n":null})", json::Field::Null, 0},
        {R"({"m":1})", json::Field::Missing, 0},
    };
    for (const auto& c : cases) {
        std::uint64_t out = 0;
        EXPECT_EQ(json::get_u64(*json::parse_strict(c.text), "n", out), c.field) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
}

TEST(StrictJson, StringAndBoolCheckTheType) {
    const auto v = *json::parse_strict(R"({"s":"x","b":false,"n":null,"i":1})");
    std::string s;
    bool b = true;
    EXPECT_EQ(json::get_string(v, "s", s), json::Field::Ok);
    EXPECT_EQ(s, "x");
    EXPECT_EQ(json::get_string(v, "i", s), json::Field::WrongType);
    EXPECT_EQ(json::get_string(v, "b", s), json::Field::WrongType);
    EXPECT_EQ(json::get_string(v, "n", s), json::Field::Null);
    EXPECT_EQ(json::get_string(v, "zz", s), json::Field::Missing);
    EXPECT_EQ(json::get_bool(v, "b", b), json::Field::Ok);
    EXPECT_FALSE(b);
    EXPECT_EQ(json::get_bool(v, "s", b), json::Field::WrongType);
    EXPECT_EQ(json::get_bool(v, "i", b), json::Field::WrongType);
    EXPECT_EQ(json::get_string(nlohmann::json::array(), "s", s), json::Field::WrongType);
}

TEST(StrictJson, WritesCompactByteOrderedMinimalEscapes) {
    nlohmann::json v = {
        {"b", "\"\\\n\x01/é★"}, {"a", 1}, {"B", nlohmann::json::array({true, nullptr})}, {"ab", ""}};
    EXPECT_EQ(json::write_compact(v),
              "{\"B\":[true,null],\"a\":1,\"ab\":\"\",\"b\":\"\\\"\\\\\\n\\u0001/é★\"}");
    EXPECT_EQ(json::string_literal("it's \"x\"\n"), "\"it's \\\"x\\\"\\n\"");
}

}  // namespace
}  // namespace corvane
