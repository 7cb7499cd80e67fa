#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

namespace corvane::crypto {

void wipe(void* data, std::size_t size) noexcept { sodium_memzero(data, size); }

bool init() noexcept { return sodium_init() >= 0; }

Bytes as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view as_text(Bytes bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Key32 x25519_public(const Key32& secret) noexcept {
    Key32 out{};
    crypto_scalarmult_base(out.data(), secret.data());
    return out;
}

bool x25519(const Key32& secret, const Key32& peer_public, Key32& shared) noexcept {
    // libsodium refuses (returns -1) exactly when the result is all zero.
    if (crypto_scalarmult(shared.data(), secret.data(), peer_public.data()) != 0) {
        wipe(shared.data(), shared.size());
        return false;
    }
    return true;
}

namespace {
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL wants a non-null pointer even for an empty buffer.
const unsigned char* ptr(Bytes b) {
    static const unsigned char empty = 0;
    return b.empty() ? &empty : b.data();
}

// The algorithms are looked up in OpenSSL's provider tables once per process, not on every call; the
// fetched objects are only read afterwards, which OpenSSL allows from any thread, and live until the
// process ends. A failed lookup leaves null, and every call using it then fails.
const EVP_CIPHER* aes256gcm() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

EVP_KDF* hkdf() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}
}  // namespace

bool hkdf_sha256(Bytes salt, Bytes ikm, Bytes info, std::span<std::uint8_t> out) noexcept {
    if (out.empty() || out.size() > 255 * 32 || hkdf() == nullptr) return false;
    // A fresh context each time: OpenSSL 3.0 cannot copy an HKDF context, and a context is not shared
    // between threads. Naming the digest costs a look-up in the library's cache of fetched algorithms.
    KdfCtx ctx(EVP_KDF_CTX_new(hkdf()));
    if (!ctx) return false;
    // The library copies what it is given; the parameters only point at the caller's buffers.
    auto octets = [](const char* name, Bytes b) {
        return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(ptr(b)), b.size());
    };
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
    // An absent salt means a block of zeros, which is what the library uses when none is set.
    if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
    if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[n] = OSSL_PARAM_construct_end();
    return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

namespace {
bool add_aad(EVP_CIPHER_CTX* ctx, Bytes aad, bool encrypt) {
    if (aad.empty()) return true;
    if (aad.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    int len = 0;
    const int size = static_cast<int>(aad.size());
    return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), size)
                    : EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), size)) == 1;
}
}  // namespace

bool aes256gcm_seal(const Key32& key, const Nonce12& nonce, Bytes plaintext, std::string& out, Bytes aad) {
    if (plaintext.size() > GCM_MAX_PLAINTEXT || plaintext.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), key.data(), nonce.data(), nullptr) != 1 ||
        !add_aad(ctx.get(), aad, true))
        return false;
    out.assign(plaintext.size() + GCM_TAG_SIZE, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), dst, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        return false;
    int final_len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), dst + len, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_SIZE, dst + plaintext.size()) != 1)
        return false;
    return true;
}

bool aes256gcm_open_in_place(const Key32& key, const Nonce12& nonce, std::span<std::uint8_t> sealed,
                             Bytes aad) {
    if (sealed.size() < GCM_TAG_SIZE) return false;
    const std::size_t text_size = sealed.size() - GCM_TAG_SIZE;
    if (text_size > GCM_MAX_PLAINTEXT || text_size > static_cast<std::size_t>(INT32_MAX)) return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), key.data(), nonce.data(), nullptr) != 1 ||
        !add_aad(ctx.get(), aad, false))
        return false;
    // GCM may write over its own input: the output starts exactly where the input does.
    unsigned char* text = sealed.data();
    int len = 0;
    if (text_size > 0 && EVP_DecryptUpdate(ctx.get(), text, &len, text, static_cast<int>(text_size)) != 1) {
        wipe(text, text_size);
        return false;
    }
    // The library compares the tag in constant time.
    unsigned char tag[GCM_TAG_SIZE];
    std::copy_n(sealed.data() + text_size, GCM_TAG_SIZE, tag);
    int final_len = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_SIZE, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), text + len, &final_len) != 1) {
        wipe(text, text_size);
        return false;
    }
    return true;
}

bool aes256gcm_open(const Key32& key, const Nonce12& nonce, Bytes sealed, std::string& out, Bytes aad) {
    if (sealed.size() < GCM_TAG_SIZE) return false;
    // Copied once and decrypted where it lies: no zero-filled buffer written over a second time.
    std::string plain(as_text(sealed));
    if (!aes256gcm_open_in_place(key, nonce, {reinterpret_cast<std::uint8_t*>(plain.data()), plain.size()},
                                 aad))
        return false;
    plain.resize(plain.size() - GCM_TAG_SIZE);
    out = std::move(plain);
    return true;
}

bool ed25519_is_point(const Key32& key) noexcept {
    // Canonical: y (the low 255 bits) below p = 2^255 - 19.
    const bool top_all_ones =
        (key[31] & 0x7f) == 0x7f &&
        std::all_of(key.begin() + 1, key.begin() + 31, [](std::uint8_t b) { return b == 0xff; });
    if (top_all_ones && key[0] >= 0xed) return false;
    // x = 0 (y = 1 or y = p - 1) has no negative form: the sign bit must be clear (RFC 8032, 5.1.3).
    if (key[31] & 0x80) {
        Key32 y = key;
        y[31] &= 0x7f;
        const bool y_is_one =
            y[0] == 1 && std::all_of(y.begin() + 1, y.end(), [](std::uint8_t b) { return b == 0; });
        const bool y_is_minus_one = y[0] == 0xec && top_all_ones;
        if (y_is_one || y_is_minus_one) return false;
    }
    // On the curve: libsodium's point addition decodes both operands and refuses a point off the curve.
    static constexpr std::uint8_t BASE[32] = {
        0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
    unsigned char sum[32];
    return crypto_core_ed25519_add(sum, key.data(), BASE) == 0;
}

bool ed25519_verify(const Signature64& sig, Bytes message, const Key32& key) noexcept {
    return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

void ed25519_keypair_from_seed(const Key32& seed, Key32& public_key, SigningSecret& secret) noexcept {
    crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
}

Signature64 ed25519_sign(Bytes message, const SigningSecret& secret) noexcept {
    Signature64 sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret.data());
    return sig;
}

}  // namespace corvane::crypto
