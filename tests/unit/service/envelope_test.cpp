// seal_request and open_reply against the real service side of the envelope.
#include "service/envelope.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "base/base64.h"
#include "base/lang.h"
#include "base/random.h"
#include "base/strict_json.h"
#include "envelope/service_envelope.h"
#include "platform/fake/scripted_random.h"

namespace corvane {

namespace {

using crypto::Key32;

// These are the English texts, so they match only while set_english(true) is in force. SetUp puts
// that in place before each test, and a test that switches language spells out its own expected
// text.
constexpr const char* INVALID = "Invalid server response";
constexpr const char* SIG_FORMAT = "Invalid signature format";
constexpr const char* VERIFY_FAILED =
    "Server verification failed (the response may have been tampered with).";
constexpr const char* DECRYPT_FAILED = "Decryption failed";

// Fails from the n-th draw on (1-based).
platform::ScriptedRandom failing_from(int draw) {
    // failing_from(2) lets the first draw succeed and fails the second, which lets a test choose
    // the step of sealing that runs out of random bytes.
    platform::ScriptedRandom random({});
    random.fail_from_draw(draw);
    return random;
}

std::string b64(std::string_view bytes) { return base64::encode(bytes); }
std::string text(std::span<const std::uint8_t> b) { return std::string(crypto::as_text(b)); }

class EnvelopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // sodium_init returns 0 the first time and 1 when the library is already set up, so only a
        // negative result is a failure. Several tests in one process reach this line repeatedly.
        ASSERT_GE(sodium_init(), 0);
        // The language is shared by the whole process and some tests leave it switched to Chinese.
        // Without this reset the expected texts would depend on the order of the tests.
        set_english(true);
        keys = *server::generate_service_keys(random);
    }

    SealedRequest seal(std::string_view plaintext = R"({"a":"session"})") {
        auto sealed = seal_request(plaintext, keys.agreement_public, random);
        // ASSERT_ macros can't be used in a function that returns a value, so a failed seal is
        // recorded here and the code goes on to value().
        EXPECT_TRUE(sealed.ok());
        return std::move(sealed).value();
    }

    // Opens `body` as a reply envelope for `sealed`; the failure text, or "opened:" + plaintext.
    std::string open(const SealedRequest& sealed, std::string_view body) {
        // The shape of the JSON is judged here and its contents in open_reply. The separate text
        // for the first step shows which of the two refused a body.
        auto env = parse_envelope(body);
        if (!env) return "not an envelope";
        // sealed.keys carries the epk and the reply key of one exchange. The signature covers the
        // epk, so a reply opens only with the SealedRequest it answers.
        auto opened = open_reply(sealed.keys, *env, keys.verify_public);
        return opened ? "opened:" + *opened : opened.error();
    }

    // A reply to `sealed` with the given raw parts, correctly signed.
    std::string signed_reply(const SealedRequest& sealed, std::string_view nonce, std::string_view ct) {
        // The parts are raw bytes and are signed as they come, whatever their length. A malformed
        // nonce or ciphertext can therefore arrive with a valid signature and reach the checks
        // that lie beyond it.
        return server::signed_envelope(sealed.keys.epk, nonce, ct, keys);
    }

    // Takes the members as finished base64 text and signs nothing, so a test can put in broken
    // base64, a cut signature or a forged one.
    std::string body_with(std::string_view nonce, std::string_view ct, std::string_view sig) {
        return json::write_compact({{"ct", ct}, {"nonce", nonce}, {"sig", sig}});
    }

    SystemRandom random;
    server::ServiceKeys keys;
};

TEST_F(EnvelopeTest, RoundTripThroughTheServiceSide) {
    const std::string request = R"({"a":"login","email":"a@b.c","password":"p"})";
    SealedRequest sealed = seal(request);
    auto opened = server::open_request(sealed.body, keys);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->plaintext, request);
    // The service works out its own epk and reply key from the request body. Both must equal the
    // client's: the reply is signed over the epk and encrypted under the reply key.
    EXPECT_EQ(opened->epk, sealed.keys.epk);
    EXPECT_EQ(opened->reply_key, sealed.keys.reply_key);

    // The message holds multi-byte UTF-8, which has to come back byte for byte after sealing and
    // opening.
    const std::string reply = R"({"ok":true,"code":"ok","msg":"歡迎","ts":1})";
    EXPECT_EQ(open(sealed, *server::seal_reply(reply, *opened, keys, random)), "opened:" + reply);
}

TEST_F(EnvelopeTest, RequestEnvelopeIsCompactAndOrdered) {
    SealedRequest sealed = seal("hello");
    const auto v = json::parse_strict(sealed.body);
    ASSERT_TRUE(v.has_value());
    std::string ct, epk, nonce;
    ASSERT_EQ(json::get_string(*v, "ct", ct), json::Field::Ok);
    ASSERT_EQ(json::get_string(*v, "epk", epk), json::Field::Ok);
    ASSERT_EQ(json::get_string(*v, "nonce", nonce), json::Field::Ok);
    EXPECT_EQ(v->size(), 3u);
    // Rebuilding the body from its three members and comparing the whole text proves the order ct,
    // epk, nonce and the absence of spaces, which a comparison of parsed values would not show.
    EXPECT_EQ(sealed.body, "{\"ct\":\"" + ct + "\",\"epk\":\"" + epk + "\",\"nonce\":\"" + nonce + "\"}");
    // Padded base64 turns 32 bytes into 44 characters and 12 bytes into 16.
    EXPECT_EQ(epk.size(), 44u);
    EXPECT_EQ(nonce.size(), 16u);
    // The five bytes of "hello" plus the 16-byte GCM tag: encryption adds no other length.
    EXPECT_EQ(base64::decode(ct)->size(), 5u + 16u);
    EXPECT_EQ(*base64::decode(epk), text(sealed.keys.epk));
}

// The same plaintext is sealed twice under the same service key. A fresh ephemeral secret changes
// epk and the reply key, and a fresh nonce must never repeat under one key in GCM.
TEST_F(EnvelopeTest, EverySealIsFresh) {
    SealedRequest a = seal("same"), b = seal("same");
    auto va = *json::parse_strict(a.body), vb = *json::parse_strict(b.body);
    for (const char* member : {"ct", "epk", "nonce"}) EXPECT_NE(va[member], vb[member]) << member;
    EXPECT_NE(a.keys.reply_key, b.keys.reply_key);
}

TEST_F(EnvelopeTest, SealingFailures) {
    for (int fail_at : {1, 2}) {  // the ephemeral secret, then the nonce
        platform::ScriptedRandom failing = failing_from(fail_at);
        auto sealed = seal_request("x", keys.agreement_public, failing);
        ASSERT_FALSE(sealed.ok());
        EXPECT_EQ(sealed.error(), "Cannot generate random numbers") << fail_at;
    }
    set_english(false);
    // A new source is needed because the ones in the loop have already used up draws. The message
    // is chosen in the language set at the time of the failure.
    platform::ScriptedRandom failing = failing_from(1);
    EXPECT_EQ(seal_request("x", keys.agreement_public, failing).error(), "無法產生亂數");
    // Small-order service keys make an all-zero shared secret.
    Key32 zero{}, one{};
    // The X25519 inputs 0 and 1 are both of small order, so the shared secret would be zero
    // whatever the client's secret is. The working random source is passed below, which leaves the
    // key as the one cause of failure.
    one[0] = 1;
    for (const Key32& bad : {zero, one}) EXPECT_EQ(seal_request("x", bad, random).error(), "內部金鑰錯誤");
}

TEST_F(EnvelopeTest, ReplyEdgeCases) {
    SealedRequest sealed = seal();
    auto opened = *server::open_request(sealed.body, keys);
    Key32 reply_key = opened.reply_key;
    // These must be the same twelve bytes as the Nonce12 written out in the seal call below, since
    // the tag in ct16 holds for that nonce alone.
    const std::string nonce12(12, 'n');
    std::string ct16;  // the tag of an empty plaintext
    ASSERT_TRUE(crypto::aes256gcm_seal(
        reply_key, crypto::Nonce12{'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n'}, {}, ct16));
    const std::string good = signed_reply(sealed, nonce12, ct16);
    // The string is copied within this statement, because the parsed document it points into is a
    // temporary that ends with it.
    const std::string good_sig = *json::parse_strict(good)->at("sig").get_ptr<const std::string*>();
    // The raw 64 bytes, so that rows can make signatures of 63 and 65 bytes. In base64 the good
    // one has 88 characters, the last two of them padding, which is why a cut at 86 removes just
    // the padding.
    const std::string sig_bytes = *base64::decode(good_sig);

    // The rows fix the order of the checks: base64 and nonce length come first and share one text,
    // then the signature's length, then the signature, then decryption. Rows built with
    // signed_reply are validly signed, so a bad ciphertext gets as far as decryption. The extra
    // member is put in place of the closing brace and is neither signed nor refused.
    const struct {
        const char* name;
        std::string body;
        std::string expected;
    } cases[] = {
        {"16-byte ct opens to empty text", good, "opened:"},
        {"extra member", good.substr(0, good.size() - 1) + ",\"zz\":[1]}", "opened:"},
        {"nonce 11 bytes", signed_reply(sealed, std::string(11, 'n'), ct16), INVALID},
        {"nonce 13 bytes", signed_reply(sealed, std::string(13, 'n'), ct16), INVALID},
        {"empty ct", signed_reply(sealed, nonce12, ""), DECRYPT_FAILED},
        {"15-byte ct", signed_reply(sealed, nonce12, ct16.substr(1)), DECRYPT_FAILED},
        {"wrong tag, signed", signed_reply(sealed, nonce12, std::string(16, 't')), DECRYPT_FAILED},
        {"sig 63 bytes", body_with(b64(nonce12), b64(ct16), b64(sig_bytes.substr(0, 63))), SIG_FORMAT},
        {"sig 65 bytes", body_with(b64(nonce12), b64(ct16), b64(sig_bytes + "x")), SIG_FORMAT},
        {"sig all zero", body_with(b64(nonce12), b64(ct16), b64(std::string(64, '\0'))), VERIFY_FAILED},
        {"sig without its padding", body_with(b64(nonce12), b64(ct16), good_sig.substr(0, 86)), INVALID},
        {"sig with a line break",
         body_with(b64(nonce12), b64(ct16), good_sig.substr(0, 40) + "\n" + good_sig.substr(40)), INVALID},
        {"sig in URL-safe base64", body_with(b64(nonce12), b64(ct16), "-_" + good_sig.substr(2)), INVALID},
        {"bad base64 wins over a short sig", body_with(b64(nonce12), b64(ct16), "AAA"), INVALID},
        {"bad base64 wins over a short nonce", body_with("AAA", b64(ct16), good_sig), INVALID},
        {"short nonce wins over a short sig", body_with(b64("short"), b64(ct16), b64("sig")), INVALID},
        {"ct not base64", body_with(b64(nonce12), "!!!!", good_sig), INVALID},
    };
    for (const auto& c : cases) EXPECT_EQ(open(sealed, c.body), c.expected) << c.name;
}

TEST_F(EnvelopeTest, ParseEnvelopeIsStrict) {
    // Empty strings pass because only the shape is checked here: one object with the three members
    // as strings, each given once. Unknown members and trailing white space are allowed; a
    // repeated member or trailing text is not.
    const struct {
        const char* body;
        bool ok;
    } cases[] = {
        {R"({"nonce":"","ct":"","sig":""})", true},
        {R"({"nonce":"","ct":"","sig":"","x":1} )", true},
        {R"({"nonce":"","ct":"","sig":"","sig":""})", false},
        {R"({"nonce":"","ct":"","sig":1})", false},
        {R"({"nonce":"","ct":"","sig":null})", false},
        {R"({"nonce":"","ct":""})", false},
        {R"({"nonce":"","ct":"","sig":""} x)", false},
        {R"(["nonce","ct","sig"])", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_envelope(c.body).has_value(), c.ok) << c.body;
}

TEST_F(EnvelopeTest, ReplyToAnotherExchangeIsRefused) {
    // Both requests have the same plaintext and service key, so the exchanges differ just in their
    // ephemeral keys and nonces.
    SealedRequest first = seal(), second = seal();
    auto opened = *server::open_request(first.body, keys);
    const std::string reply = *server::seal_reply("{}", opened, keys, random);
    EXPECT_EQ(open(first, reply), "opened:{}");
    // The signed message built for the second exchange holds another epk, so the signature fails
    // and decryption with the wrong reply key is never tried.
    EXPECT_EQ(open(second, reply), VERIFY_FAILED);
}

TEST_F(EnvelopeTest, BadVerifyKeyIsAnInternalKeyError) {
    SealedRequest sealed = seal();
    auto opened = *server::open_request(sealed.body, keys);
    const std::string body = *server::seal_reply("{}", opened, keys, random);
    auto env = *parse_envelope(body);
    Key32 not_a_point;
    not_a_point.fill(0xff);
    // The encoding is little-endian with the sign of x in the top bit. Clearing that bit leaves y
    // = 2^255 - 1, which is 18 more than p = 2^255 - 19.
    not_a_point[31] = 0x7f;  // y above p
    EXPECT_EQ(open_reply(sealed.keys, env, not_a_point).error(), "Internal key error");
    set_english(false);
    EXPECT_EQ(open_reply(sealed.keys, env, not_a_point).error(), "內部金鑰錯誤");
}

// Base64 members hold the base64 alphabet and nothing else. The strict JSON reader lets a UTF-8 "é" through,
// and libsodium 1.0.18's decoder used to read each of its two bytes as "/": this reply, whose "//" became
// "é", opened. It is not base64.
TEST_F(EnvelopeTest, NonAsciiInBase64IsRefused) {
    SealedRequest sealed = seal();
    auto opened = *server::open_request(sealed.body, keys);
    crypto::Nonce12 ones;
    ones.fill(0xff);  // base64 "////////////////"
    std::string ct16;
    // An empty plaintext sealed under this nonce gives a reply that is valid in full, so the
    // changed characters are the only reason for the refusal below.
    ASSERT_TRUE(crypto::aes256gcm_seal(opened.reply_key, ones, {}, ct16));
    const std::string good = signed_reply(sealed, text(ones), ct16);
    ASSERT_EQ(open(sealed, good), "opened:");
    std::string changed = good;
    // Two characters give way to two bytes, so the length of the text stays the same and a check
    // of length alone would not notice.
    changed.replace(changed.find("//"), 2, "\xc3\xa9");
    // Shows that the JSON reader accepts the changed text, so that the refusal comes from the
    // base64 decoder.
    ASSERT_TRUE(json::parse_strict(changed).has_value());
    EXPECT_EQ(open(sealed, changed), INVALID);
}

// The key is checked before the signature's length and the signature itself, whatever the signature is.
TEST_F(EnvelopeTest, KeyCheckComesBeforeTheSignatureChecks) {
    SealedRequest sealed = seal();
    auto opened = *server::open_request(sealed.body, keys);
    const std::string good = *server::seal_reply("{}", opened, keys, random);
    const auto v = *json::parse_strict(good);
    // nonce and ct stay in base64 because they go back unchanged, while sig is decoded so that
    // rows can cut or replace its bytes.
    const std::string nonce = v["nonce"], ct = v["ct"], sig = *base64::decode(v["sig"].get<std::string>());
    Key32 not_a_point;
    not_a_point.fill(0xff);
    not_a_point[31] = 0x7f;
    // This encodes y = 1 and x = 0. It decodes as a point, so it passes the first key check; the
    // rows below show that its small order is refused only after the signature's length has been
    // checked.
    Key32 identity{};  // a point, of small order
    identity[0] = 1;
    const struct {
        const char* name;
        std::string sig;
        const Key32& key;
        const char* expected;
    } cases[] = {
        {"good signature, bad key", sig, not_a_point, "Internal key error"},
        {"short signature, bad key", sig.substr(0, 63), not_a_point, "Internal key error"},
        {"zero signature, bad key", std::string(64, '\0'), not_a_point, "Internal key error"},
        {"short signature, small-order key", sig.substr(0, 63), identity, SIG_FORMAT},
        {"good signature, small-order key", sig, identity, VERIFY_FAILED},
        {"good signature, the service's key", sig, keys.verify_public, "opened:{}"},
    };
    for (const auto& c : cases) {
        const std::string body = body_with(nonce, ct, b64(c.sig));
        auto env = *parse_envelope(body);
        auto result = open_reply(sealed.keys, env, c.key);
        EXPECT_EQ(result ? "opened:" + *result : result.error(), c.expected) << c.name;
    }
}

// Adds n times the group order L to the little-endian scalar S (bytes 32-63 of a signature).
std::string add_group_order(std::string sig, int n) {
    static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    for (int k = 0; k < n; ++k) {
        unsigned carry = 0;
        for (int i = 0; i < 32; ++i) {
            // char may be signed, so the cast keeps a byte such as 0xf0 from being extended to a
            // negative number. For example 0xf0 + 0xed = 0x1dd stores 0xdd and carries 1. The
            // largest sum is 255 + 255 + 1 = 511, so the carry is never more than 1.
            const unsigned sum = static_cast<std::uint8_t>(sig[32 + i]) + L[i] + carry;
            sig[32 + i] = static_cast<char>(sum & 0xff);
            carry = sum >> 8;
        }
    }
    // The last carry is dropped, which loses nothing for the values used here: a canonical S is
    // below L, so S + 8L is below 9L, and that is still under 2^256.
    return sig;
}

TEST_F(EnvelopeTest, StrictSignatureRules) {
    SealedRequest sealed = seal();
    auto opened = *server::open_request(sealed.body, keys);
    const auto good = *json::parse_strict(*server::seal_reply("{}", opened, keys, random));
    const std::string nonce = good["nonce"], ct = good["ct"];
    const std::string sig = *base64::decode(good["sig"].get<std::string>());

    // S + L and S + 8L satisfy the equation modulo L; only the canonical S may pass.
    EXPECT_EQ(open(sealed, body_with(nonce, ct, b64(add_group_order(sig, 1)))), VERIFY_FAILED);
    // 8L is more than 2^255, so the top bit of the last byte must be set, as the next line
    // confirms. S + L stays below 2^254 and leaves that bit clear, so a test of the top bit alone
    // would let it through.
    const std::string high = add_group_order(sig, 8);
    ASSERT_TRUE(static_cast<std::uint8_t>(high[63]) & 0x80);
    EXPECT_EQ(open(sealed, body_with(nonce, ct, b64(high))), VERIFY_FAILED);

    // R = the identity (small order) with S = k * a, so that [S]B - [k]A = R holds without the cofactor.
    const std::string message = signed_message(sealed.keys.epk, *base64::decode(nonce), *base64::decode(ct));
    // r is the encoding of the identity, 1 followed by zeros. An honest signature has S = r + k *
    // a; here the secret nonce is in effect 0, which leaves S = k * a.
    unsigned char r[32] = {1}, hash[64], k[32], a_wide[64] = {}, a[32], s[32];
    crypto_hash_sha512_state st;
    // k is the hash of R, the public key and the message, in that order. It must be computed
    // exactly as the verifier does, or the equation would fail for a reason that has nothing to do
    // with R.
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, r, 32);
    crypto_hash_sha512_update(&st, keys.verify_public.data(), 32);
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    crypto_hash_sha512_final(&st, hash);
    crypto_core_ed25519_scalar_reduce(k, hash);
    unsigned char expanded[64];
    // Ed25519 derives the secret scalar from the first half of the seed's SHA-512. The three masks
    // then clear the low three bits and the top bit and set bit 254, as in ordinary signing.
    crypto_hash_sha512(expanded, keys.signing_secret.data(), 32);
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    // The reduction reads 64 bytes, so the 32-byte scalar goes into the low half and the high half
    // stays zero.
    std::copy_n(expanded, 32, a_wide);
    crypto_core_ed25519_scalar_reduce(a, a_wide);
    crypto_core_ed25519_scalar_mul(s, k, a);
    // Check the construction itself: [S]B really equals [k]A.
    unsigned char sb[32], ka[32];
    // The noclamp variants are needed because clamping would alter s and k, and the two products
    // would no longer agree.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb, s), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka, k, keys.verify_public.data()), 0);
    ASSERT_EQ(std::memcmp(sb, ka, 32), 0);
    const std::string small_r_sig =
        std::string(reinterpret_cast<char*>(r), 32) + std::string(reinterpret_cast<char*>(s), 32);
    // The equation holds, as just checked, so this refusal can come only from the rule against an
    // R of small order.
    EXPECT_EQ(open(sealed, body_with(nonce, ct, b64(small_r_sig))), VERIFY_FAILED);
}

TEST_F(EnvelopeTest, SmallOrderVerifyKeyIsRefused) {
    // With A = identity, any R = [r]B and S = r satisfy [S]B - [k]A = R.
    SealedRequest sealed = seal();
    auto opened = *server::open_request(sealed.body, keys);
    const auto good = *json::parse_strict(*server::seal_reply("{}", opened, keys, random));
    // Reducing 64 random bytes modulo L gives a practically uniform scalar; r then serves both as
    // the secret behind R and as S itself.
    unsigned char r[32], r_wide[64], big_r[32];
    randombytes_buf(r_wide, sizeof r_wide);
    crypto_core_ed25519_scalar_reduce(r, r_wide);
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(big_r, r), 0);
    // With the identity as key, [k]A is the identity for any k. The message therefore needs no
    // hashing, and this one signature would fit every message if the key's order were not checked.
    const std::string sig =
        std::string(reinterpret_cast<char*>(big_r), 32) + std::string(reinterpret_cast<char*>(r), 32);
    const std::string body =
        body_with(good["nonce"].get<std::string>(), good["ct"].get<std::string>(), b64(sig));
    auto env = *parse_envelope(body);
    Key32 identity{};
    identity[0] = 1;
    EXPECT_EQ(open_reply(sealed.keys, env, identity).error(), VERIFY_FAILED);
}

// Flips every bit position class in every byte of the decoded reply parts, and every character of the
// body text: nothing but the untouched reply may open.
TEST_F(EnvelopeTest, TamperLoop) {
    SealedRequest sealed = seal();
    auto opened = *server::open_request(sealed.body, keys);
    const std::string body =
        *server::seal_reply(R"({"ok":true,"code":"ok","msg":"m","ts":1})", opened, keys, random);
    // rfind with position 0 is a test for the prefix. The untouched reply has to open first, or
    // the failures below would prove nothing.
    ASSERT_EQ(open(sealed, body).rfind("opened:", 0), 0u);
    const auto good = *json::parse_strict(body);

    // The order nonce, ct, sig is that of body_with's parameters, and the loop relies on it when
    // it passes changed[0] to changed[2].
    std::string parts[3] = {*base64::decode(good["nonce"].get<std::string>()),
                            *base64::decode(good["ct"].get<std::string>()),
                            *base64::decode(good["sig"].get<std::string>())};
    for (int p = 0; p < 3; ++p) {
        for (std::size_t i = 0; i < parts[p].size(); ++i) {
            // Lowest and highest bit of each byte. The plaintext is 40 bytes, so ct is 56, and 12
            // + 56 + 64 = 132 bytes give 264 altered replies. Lengths don't change, so all of them
            // must fail at the signature.
            for (std::uint8_t mask : {0x01, 0x80}) {
                std::string changed[3] = {parts[0], parts[1], parts[2]};
                changed[p][i] = static_cast<char>(changed[p][i] ^ mask);
                EXPECT_EQ(open(sealed, body_with(b64(changed[0]), b64(changed[1]), b64(changed[2]))),
                          VERIFY_FAILED)
                    << "part " << p << " byte " << i;
            }
        }
    }
    // Here a flip may hit a brace, a member name or a base64 character, so the failure text
    // depends on the place and only the absence of a plaintext is checked.
    for (std::size_t i = 0; i < body.size(); ++i) {
        std::string changed = body;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_EQ(open(sealed, changed).rfind("opened:", 0), std::string::npos) << "char " << i;
    }
}

TEST_F(EnvelopeTest, ServiceSideRefusesForeignRequests) {
    SealedRequest sealed = seal();
    auto other = *server::generate_service_keys(random);
    EXPECT_FALSE(server::open_request(sealed.body, other).has_value());
    std::string changed = sealed.body;
    // The body starts with the seven characters {"ct":" so index 8 is the second character of the
    // ciphertext. The swap stays within the base64 alphabet and always differs from what was
    // there, so it is decryption that must refuse it.
    changed[8] = changed[8] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(server::open_request(changed, keys).has_value());
}

TEST(SystemRandom, FillsLargeAndSmallBuffers) {
    SystemRandom random;
    std::vector<std::uint8_t> a(4096), b(4096);
    ASSERT_TRUE(random.fill(a));
    ASSERT_TRUE(random.fill(b));
    EXPECT_NE(a, b);
    // No stretch of 64 zero bytes: a short read left unfilled would show as zeros at the end.
    EXPECT_NE(std::vector<std::uint8_t>(a.end() - 64, a.end()), std::vector<std::uint8_t>(64, 0));
    // A request for no bytes must succeed and not be taken for a failed read.
    std::array<std::uint8_t, 0> none{};
    EXPECT_TRUE(random.fill(none));
}

TEST(DecodeKey, AcceptsOnly44CharactersOf32Bytes) {
    // 43 digits hold 258 bits, two more than a key needs, and those two must be zero: a final "B"
    // has the value 1 and sets one of them. The length of the text and of the decoded bytes both
    // count, as 44 digits without padding make 33 bytes.
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {std::string(43, 'A') + "=", true},
        {std::string(42, 'A') + "==", false},  // 31 bytes
        {std::string(44, 'A'), false},         // 33 bytes
        {std::string(43, 'A') + "=\n", false},
        {std::string(42, 'A') + "B=", false},  // unused bits set
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_key(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace corvane
