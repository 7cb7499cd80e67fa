// Strict base64 and strict JSON: the readers every outside input goes through.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "base/base64.h"
#include "base/strict_json.h"
#include "reference/sodium_base64.h"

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

// Every input gets the same answer from the table decoder as from libsodium's: all strings of up to five
// characters over an alphabet of the awkward ones, and each encoding of random bytes with one character
// replaced, cut off or added at every position. One known difference: libsodium 1.0.18 reads every byte
// from 0x80 up as "/" (its table lookup takes a signed char), so "AAA\xff" or "AA\xc3\xa9" decode there;
// they are not base64, and the table decoder refuses them.
TEST(Base64, AgreesWithTheLibsodiumDecoder) {
    ASSERT_GE(sodium_init(), 0);
    std::size_t accepted = 0;
    auto check = [&](const std::string& text) {
        const auto ours = base64::decode(text);
        const bool non_ascii = std::any_of(text.begin(), text.end(),
                                           [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        if (non_ascii)
            EXPECT_EQ(ours, std::nullopt) << testing::PrintToString(text);
        else
            EXPECT_EQ(ours, reference::sodium_base64_decode(text)) << testing::PrintToString(text);
        if (ours) {
            ++accepted;
            EXPECT_EQ(base64::decoded_size(text), ours->size()) << text;
        }
    };
    const std::string awkward("AQgh8+/=-_ \n\0\xff", 15);
    std::vector<std::string> texts{""};
    for (int length = 1; length <= 5; ++length) {
        std::vector<std::string> longer;
        for (const std::string& t : texts)
            if (t.size() == static_cast<std::size_t>(length - 1))
                for (char c : awkward) longer.push_back(t + c);
        texts.insert(texts.end(), longer.begin(), longer.end());
    }
    for (const std::string& t : texts) check(t);

    std::mt19937 rng(7);
    const std::string others("=+/-_ \n\r\t\0.*\x80\xff", 14);
    for (std::size_t size = 0; size < 70; ++size) {
        std::string bytes(size, '\0');
        for (char& b : bytes) b = static_cast<char>(rng());
        const std::string good = base64::encode(bytes);
        check(good);
        for (std::size_t i = 0; i <= good.size(); ++i) {
            check(good.substr(0, i));
            check(good.substr(0, i) + others[rng() % others.size()] + good.substr(i));
            if (i == good.size()) continue;
            for (char c : {others[rng() % others.size()], static_cast<char>('A' + rng() % 26)}) {
                std::string changed = good;
                changed[i] = c;
                check(changed);
            }
        }
    }
    EXPECT_GT(accepted, 1000u);  // the comparison covered valid texts, not only refusals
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

// The one-pass reader of string members against parse_strict: where it reads a text, parse_strict reads
// the same values from it; read_string_members answers exactly as parse_strict + get_string do. `plain`
// says whether the one-pass reader is expected to take the text itself, so a reader that never does
// cannot pass.
struct MembersCase {
    std::string text;
    bool valid;
    bool plain;
};

void expect_same_as_strict(const MembersCase& c, std::span<const std::string_view> names) {
    const std::string shown = testing::PrintToString(c.text);
    std::vector<std::string> strict;
    bool strict_ok = false;
    if (auto v = json::parse_strict(c.text); v && v->is_object()) {
        strict_ok = true;
        for (std::string_view name : names) {
            std::string s;
            strict_ok = strict_ok && json::get_string(*v, name, s) == json::Field::Ok;
            strict.push_back(s);
        }
    }
    EXPECT_EQ(strict_ok, c.valid) << shown;

    std::vector<std::string_view> fast(names.size());
    const bool took = json::scan_plain_string_members(c.text, names, fast);
    EXPECT_EQ(took, c.plain) << shown;
    if (took) {
        EXPECT_TRUE(strict_ok) << shown;
        for (std::size_t i = 0; i < names.size() && strict_ok; ++i) EXPECT_EQ(fast[i], strict[i]) << shown;
        for (std::string_view v : fast)  // views into the text itself
            EXPECT_TRUE(v.empty() ||
                        (v.data() >= c.text.data() && v.data() + v.size() <= c.text.data() + c.text.size()));
    }

    std::vector<std::string_view> read(names.size());
    std::string storage;
    EXPECT_EQ(json::read_string_members(c.text, names, read, storage), strict_ok) << shown;
    for (std::size_t i = 0; i < names.size() && strict_ok; ++i) EXPECT_EQ(read[i], strict[i]) << shown;
}

TEST(StringMembers, OnePassReaderAgreesWithTheStrictReader) {
    static constexpr std::string_view NAMES[] = {"nonce", "ct", "sig"};
    const std::string s(1, '\0');
    const MembersCase cases[] = {
        {R"({"nonce":"AAAA","ct":"Zm9v+/8=","sig":"QQ=="})", true, true},
        {R"({"sig":"","nonce":"","ct":""})", true, true},  // any order
        {" \t\r\n{ \"ct\" : \"a\" ,\n\"sig\":\"b\"\t,\"nonce\"\r:\"c\" } \n", true, true},
        {R"({"nonce":"~ !#$%&'()*,-.:;<>?@[]^_`{|}","ct":"","sig":""})", true, true},
        {"{\"nonce\":\"\x7f\",\"ct\":\"\",\"sig\":\"\"}", true, true},  // DEL needs no escape
        {R"({"nonce":"A\/B","ct":"","sig":""})", true, false},          // escapes
        {R"({"nonce":"\u0041","ct":"","sig":""})", true, false},
        {R"({"n\u006fnce":"A","ct":"","sig":""})", true, false},  // escape in a name
        {R"({"nonce":"\"","ct":"","sig":""})", true, false},
        {R"({"nonce":"é","ct":"","sig":""})", true, false},       // UTF-8 beyond ASCII
        {R"({"nonce":"","ct":"","sig":"","x":1})", true, false},  // another member
        {R"({"x":{"a":[1,{}]},"nonce":"","ct":"","sig":""})", true, false},
        {R"({"nonce":"","ct":"","sig":"","sig":""})", false, false},  // a member twice
        {R"({"nonce":"","ct":"","ct":"","sig":""})", false, false},
        {R"({"nonce":"","ct":"","nonce":""})", false, false},
        {R"({"nonce":"","ct":"","sig":"","x":1,"x":2})", false, false},
        {R"({"nonce":"","ct":""})", false, false},          // one missing
        {R"({"nonce":"","ct":"","sig":1})", false, false},  // wrong types
        {R"({"nonce":"","ct":"","sig":null})", false, false},
        {R"({"nonce":"","ct":"","sig":["a"]})", false, false},
        {R"({"nonce":"","ct":"","sig":{"a":"b"}})", false, false},
        {R"({"nonce":"","ct":"","sig":true})", false, false},
        {R"({"nonce":"","ct":"","sig":"",})", false, false},   // trailing comma
        {R"({"nonce":"","ct":"","sig":""} x)", false, false},  // trailing text
        {R"({"nonce":"","ct":"","sig":""}{})", false, false},
        {R"({"nonce":"","ct":"","sig":""}})", false, false},
        {"\xEF\xBB\xBF{\"nonce\":\"\",\"ct\":\"\",\"sig\":\"\"}", false, false},  // byte-order mark
        {"\f{\"nonce\":\"\",\"ct\":\"\",\"sig\":\"\"}", false, false},            // not JSON whitespace
        {"{\"nonce\":\"\",\"ct\":\"\",\"sig\":\"\"}\v", false, false},
        {"{\"nonce\":\"A" + s + "B\",\"ct\":\"\",\"sig\":\"\"}", false, false},  // NUL in a value
        {"{\"nonce\":\"\",\"ct\":\"\",\"sig\":\"\"}" + s, false, false},
        {"{\"nonce\":\"\x01\",\"ct\":\"\",\"sig\":\"\"}", false, false},  // control character
        {"{\"nonce\":\"\t\",\"ct\":\"\",\"sig\":\"\"}", false, false},
        {"{\"nonce\":\"\xff\",\"ct\":\"\",\"sig\":\"\"}", false, false},  // bad UTF-8 in a value
        {"{\"nonce\":\"\xc3\",\"ct\":\"\",\"sig\":\"\"}", false, false},
        {"{\"no\xffnce\":\"\",\"ct\":\"\",\"sig\":\"\"}", false, false},  // ... in a name
        {"{\"x\xff\":1,\"nonce\":\"\",\"ct\":\"\",\"sig\":\"\"}", false, false},
        {R"({"nonce":"","ct":"","sig":"\x"})", false, false},      // bad escape
        {R"({"nonce":"","ct":"","sig":"\ud800"})", false, false},  // lone surrogate
        {R"({"nonce":"","ct":"","sig":"abc})", false, false},      // unterminated
        {R"({"nonce":"","ct":"","sig":"abc")", false, false},
        {R"({'nonce':"","ct":"","sig":""})", false, false},
        {R"({nonce:"","ct":"","sig":""})", false, false},
        {R"({"nonce":"","ct":"","sig":""/**/})", false, false},
        {R"({"nonce" "","ct":"","sig":""})", false, false},
        {R"({"nonce":"","ct":"";"sig":""})", false, false},
        {R"(["nonce","ct","sig"])", false, false},
        {R"("nonce")", false, false},
        {"{}", false, false},
        {"", false, false},
        {"{", false, false},
    };
    for (const auto& c : cases) expect_same_as_strict(c, NAMES);

    // Each stopping byte at every place in a value, across the eight-byte steps of the scan.
    const char stops[] = {'"', '\\', '\x1f', '\0', '\x80', '\xc3', '\xff'};
    for (char stop : stops) {
        for (std::size_t at = 0; at < 20; ++at) {
            std::string value(20, 'A');
            value[at] = stop;
            const std::string text = R"({"nonce":")" + value + R"(","ct":"","sig":""})";
            const bool valid = json::parse_strict(text) && json::parse_strict(text)->is_object() &&
                               json::parse_strict(text)->size() == 3;
            expect_same_as_strict({text, valid && json::parse_strict(text)->at("nonce").is_string(), false},
                                  NAMES);
        }
    }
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
