// Known answers for the primitives under the envelope, from Project Wycheproof (sources in each file's
// "source" member, copied into vectors/) and the RFCs. Built for Windows too, where it checks the Windows
// builds of libsodium and OpenSSL's libcrypto: lengths up to 513 bytes reach OpenSSL's x86-64 assembly
// paths in their Windows calling convention.
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "test_util.h"

namespace corvane {
namespace {

using namespace crypto;
using testing_util::from_hex;
using testing_util::load_vectors;

template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::string& bytes) {
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(bytes.size(), N);
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

TEST(Crypto, SodiumStarts) { EXPECT_TRUE(init()); }

TEST(CryptoVectors, X25519) {
    for (const auto& t : load_vectors("x25519.json")) {
        SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
        const std::string expected = from_hex(t["shared"]);
        Key32 shared{};
        const bool ok = x25519(fixed<32>(from_hex(t["private"])), fixed<32>(from_hex(t["public"])), shared);
        // Every "acceptable" case is fine to compute except an all-zero result, which the envelope refuses.
        if (expected == std::string(32, '\0')) {
            EXPECT_FALSE(ok);
        } else {
            ASSERT_TRUE(ok);
            EXPECT_EQ(std::string(as_text(shared)), expected);
        }
    }
}

TEST(CryptoVectors, X25519PublicKeyIsScalarTimesBase) {
    // RFC 7748, 6.1: Alice's key pair.
    const auto secret =
        fixed<32>(from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    EXPECT_EQ(std::string(as_text(x25519_public(secret))),
              from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
}

TEST(CryptoVectors, Ed25519SignsAsRfc8032) {
    ASSERT_TRUE(init());
    // RFC 8032, 7.1, TEST 1: the empty message.
    Key32 public_key{};
    SigningSecret signing{};
    ed25519_keypair_from_seed(
        fixed<32>(from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")), public_key,
        signing);
    EXPECT_EQ(std::string(as_text(public_key)),
              from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    const Signature64 sig = ed25519_sign(as_bytes(""), signing);
    EXPECT_EQ(
        std::string(as_text(sig)),
        from_hex(
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
            "6bd25bf5f0595bbe24655141438e7a100b"));
    EXPECT_TRUE(ed25519_verify(sig, as_bytes(""), public_key));
    EXPECT_FALSE(ed25519_verify(sig, as_bytes("x"), public_key));
}

TEST(CryptoVectors, HkdfSha256) {
    for (const auto& t : load_vectors("hkdf_sha256.json")) {
        SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
        const std::string ikm = from_hex(t["ikm"]), salt = from_hex(t["salt"]), info = from_hex(t["info"]);
        std::vector<std::uint8_t> out(t["size"].get<std::size_t>());
        const bool ok = hkdf_sha256(as_bytes(salt), as_bytes(ikm), as_bytes(info), out);
        if (t["result"] == "valid") {
            ASSERT_TRUE(ok);
            EXPECT_EQ(std::string(as_text(out)), from_hex(t["okm"]));
        } else {
            EXPECT_FALSE(ok);
        }
    }
}

TEST(CryptoVectors, Aes256Gcm) {
    for (const auto& t : load_vectors("aes256gcm.json")) {
        SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
        const auto key = fixed<32>(from_hex(t["key"]));
        const auto nonce = fixed<12>(from_hex(t["iv"]));
        const std::string msg = from_hex(t["msg"]);
        const std::string sealed = from_hex(t["ct"]) + from_hex(t["tag"]);
        std::string opened = "unchanged";
        const bool ok = aes256gcm_open(key, nonce, as_bytes(sealed), opened);
        if (t["result"] == "valid") {
            ASSERT_TRUE(ok);
            EXPECT_EQ(opened, msg);
            std::string resealed;
            ASSERT_TRUE(aes256gcm_seal(key, nonce, as_bytes(msg), resealed));
            EXPECT_EQ(resealed, sealed);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(opened, "unchanged");  // nothing of a refused text leaks out
        }
    }
}

TEST(Crypto, GcmRefusesEveryFlippedByte) {
    const Key32 key = fixed<32>(from_hex("92ace3e348cd821092cd921aa3546374299ab46209691bc28b8752d17f123c20"));
    const Nonce12 nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::string text(300, 'c'), aad = "corvane";
    std::string sealed, opened;
    ASSERT_TRUE(aes256gcm_seal(key, nonce, as_bytes(text), sealed, as_bytes(aad)));
    ASSERT_TRUE(aes256gcm_open(key, nonce, as_bytes(sealed), opened, as_bytes(aad)));
    ASSERT_EQ(opened, text);
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        std::string bad = sealed;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        EXPECT_FALSE(aes256gcm_open(key, nonce, as_bytes(bad), opened, as_bytes(aad))) << "byte " << i;
    }
}

TEST(CryptoVectors, Ed25519StrictVerify) {
    for (const auto& t : load_vectors("ed25519.json")) {
        SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
        const std::string sig = from_hex(t["sig"]), msg = from_hex(t["msg"]);
        const auto key = fixed<32>(from_hex(t["pk"]));
        // Signatures of another length never reach verification: the envelope refuses them earlier.
        const bool ok = sig.size() == 64 && ed25519_verify(fixed<64>(sig), as_bytes(msg), key);
        EXPECT_EQ(ok, t["result"] == "valid");
    }
}

TEST(Crypto, Ed25519PointEncodings) {
    const struct {
        const char* hex;
        bool is_point;
        const char* why;
    } cases[] = {
        {"5866666666666666666666666666666666666666666666666666666666666666", true, "base point"},
        {"0100000000000000000000000000000000000000000000000000000000000000", true, "identity (small order)"},
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true, "order 2 point"},
        {"0100000000000000000000000000000000000000000000000000000000000080", false,
         "x = 0 with the sign bit"},
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p, not canonical"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y above p"},
        {"0200000000000000000000000000000000000000000000000000000000000000", false,
         "y = 2 is not on the curve"},
    };
    for (const auto& c : cases) EXPECT_EQ(ed25519_is_point(fixed<32>(from_hex(c.hex))), c.is_point) << c.why;
}

TEST(Crypto, GcmRefusesShortInput) {
    Key32 key{};
    Nonce12 nonce{};
    std::string out;
    EXPECT_FALSE(aes256gcm_open(key, nonce, as_bytes(std::string(15, 'x')), out));
}

}  // namespace
}  // namespace corvane
