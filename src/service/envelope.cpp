#include "service/envelope.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/base64.h"
#include "base/lang.h"
#include "service/service_texts.h"

namespace corvane {
namespace {

constexpr TextPair KEY_ERROR{"內部金鑰錯誤", "Internal key error"};
constexpr TextPair ENCRYPTION_FAILED{"加密失敗", "Encryption failed"};
constexpr TextPair BAD_SIGNATURE_FORMAT{"簽名格式錯誤", "Invalid signature format"};
constexpr TextPair VERIFICATION_FAILED{
    "伺服器驗證失敗（回應可能被竄改）。",
    "Server verification failed (the response may have been tampered with)."};
constexpr TextPair DECRYPTION_FAILED{"解密失敗", "Decryption failed"};

Failure<std::string> fail(TextPair text) { return Failure{pick_text(text)}; }

}  // namespace

ExchangeKeys::ExchangeKeys(ExchangeKeys&& other) noexcept : epk(other.epk), reply_key(other.reply_key) {
    crypto::wipe(other.reply_key.data(), other.reply_key.size());
}

ExchangeKeys& ExchangeKeys::operator=(ExchangeKeys&& other) noexcept {
    if (this != &other) {
        epk = other.epk;
        reply_key = other.reply_key;
        crypto::wipe(other.reply_key.data(), other.reply_key.size());
    }
    return *this;
}

ExchangeKeys::~ExchangeKeys() { crypto::wipe(reply_key.data(), reply_key.size()); }

std::optional<crypto::Key32> decode_key(std::string_view text) {
    if (text.size() != 44) return std::nullopt;
    auto raw = base64::decode(text);
    if (!raw || raw->size() != 32) return std::nullopt;
    crypto::Key32 key{};
    std::copy(raw->begin(), raw->end(), key.begin());
    return key;
}

Result<SealedRequest, std::string> seal_request(std::string_view plaintext,
                                                const crypto::Key32& agreement_key, RandomSource& random) {
    crypto::Wiped<crypto::Key32> secret;
    if (!random.fill(secret.value)) return fail(TEXT_RANDOM_FAILED);
    SealedRequest sealed;
    sealed.keys.epk = crypto::x25519_public(secret.value);

    crypto::Wiped<crypto::Key32> shared;
    if (!crypto::x25519(secret.value, agreement_key, shared.value)) return fail(KEY_ERROR);
    DerivedKeys derived;
    // HKDF with these fixed sizes fails only if the library itself does; the key is then unusable.
    if (!derive_keys(shared.value, sealed.keys.epk, agreement_key, derived)) return fail(KEY_ERROR);
    sealed.keys.reply_key = derived.reply_key;

    crypto::Nonce12 nonce{};
    if (!random.fill(nonce)) return fail(TEXT_RANDOM_FAILED);
    std::string ct;
    if (!crypto::aes256gcm_seal(derived.request_key, nonce, crypto::as_bytes(plaintext), ct))
        return fail(ENCRYPTION_FAILED);

    sealed.body = write_request_body(crypto::as_bytes(ct), sealed.keys.epk, nonce);
    return sealed;
}

Result<std::string, std::string> open_reply(const ExchangeKeys& keys, const Envelope& envelope,
                                            const crypto::Key32& verify_key) {
    auto nonce_raw = base64::decode(envelope.nonce);
    if (!nonce_raw) return fail(TEXT_INVALID_RESPONSE);
    // One buffer, sized once, for the whole reply: the signed message with the ciphertext decoded behind
    // its prefix, then the ciphertext decrypted where it lies, then the plaintext moved to the front.
    std::string message;
    message.reserve(SIGNATURE_TAG.size() + keys.epk.size() + nonce_raw->size() +
                    base64::decoded_size(envelope.ct));
    message.append(SIGNATURE_TAG).append(crypto::as_text(keys.epk)).append(*nonce_raw);
    const std::size_t ct_offset = message.size();
    if (!base64::decode_append(envelope.ct, message)) return fail(TEXT_INVALID_RESPONSE);
    const std::size_t ct_size = message.size() - ct_offset;
    auto sig_raw = base64::decode(envelope.sig);
    if (!sig_raw) return fail(TEXT_INVALID_RESPONSE);
    if (nonce_raw->size() != 12) return fail(TEXT_INVALID_RESPONSE);
    // The key check, then the signature's length, then the signature. A signature that verifies proves the
    // key a canonical point on the curve (verification decodes it and refuses it otherwise), so the key is
    // looked at on its own only when the signature does not verify -- with the same outcome in every case,
    // and without a second point decoding on every genuine reply.
    crypto::Signature64 sig{};
    bool verified = false;
    if (sig_raw->size() == sig.size()) {
        std::copy(sig_raw->begin(), sig_raw->end(), sig.begin());
        verified = crypto::ed25519_verify(sig, crypto::as_bytes(message), verify_key);
    }
    if (!verified) {
        if (!crypto::ed25519_is_point(verify_key)) return fail(KEY_ERROR);
        if (sig_raw->size() != sig.size()) return fail(BAD_SIGNATURE_FORMAT);
        return fail(VERIFICATION_FAILED);
    }

    if (ct_size < crypto::GCM_TAG_SIZE) return fail(DECRYPTION_FAILED);
    crypto::Nonce12 nonce{};
    std::copy(nonce_raw->begin(), nonce_raw->end(), nonce.begin());
    auto* ct = reinterpret_cast<std::uint8_t*>(message.data() + ct_offset);
    if (!crypto::aes256gcm_open_in_place(keys.reply_key, nonce, {ct, ct_size}))
        return fail(DECRYPTION_FAILED);
    // The plaintext moves to the front; what lies behind it (a copy of its end, the tag) is wiped before
    // the string is cut, so no reply text stays in the buffer past its size.
    const std::size_t text_size = ct_size - crypto::GCM_TAG_SIZE;
    std::memmove(message.data(), ct, text_size);
    crypto::wipe(message.data() + text_size, message.size() - text_size);
    message.resize(text_size);
    return message;
}

}  // namespace corvane
