#include "service/envelope.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/base64.h"
#include "base/lang.h"
#include "base/strict_json.h"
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

// Secret bytes that are zeroed on every way out of the scope.
template <class T>
struct Wiped {
    T value{};
    ~Wiped() { crypto::wipe(value.data(), value.size()); }
};

std::string to_string(std::span<const std::uint8_t> bytes) { return std::string(crypto::as_text(bytes)); }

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

DerivedKeys::~DerivedKeys() {
    crypto::wipe(request_key.data(), request_key.size());
    crypto::wipe(reply_key.data(), reply_key.size());
}

std::optional<Envelope> parse_envelope(std::string_view body) {
    static constexpr std::string_view NAMES[] = {"nonce", "ct", "sig"};
    std::string_view values[3];
    std::string storage;
    if (!json::read_string_members(body, NAMES, values, storage)) return std::nullopt;
    Envelope env{values[0], values[1], values[2], nullptr};
    if (!storage.empty()) {
        // Unescaped members: a short `storage` keeps its characters inside the object, so the views are
        // moved over by their offsets, not by trusting the move to keep them in place.
        const char* const old_base = storage.data();
        auto kept = std::make_shared<const std::string>(std::move(storage));
        for (std::string_view* view : {&env.nonce, &env.ct, &env.sig}) {
            if (!view->empty())
                *view = std::string_view(*kept).substr(static_cast<std::size_t>(view->data() - old_base),
                                                       view->size());
        }
        env.unescaped = std::move(kept);
    }
    return env;
}

bool derive_keys(const crypto::Key32& shared, const crypto::Key32& epk, const crypto::Key32& agreement_key,
                 DerivedKeys& out) noexcept {
    std::array<std::uint8_t, 64> salt{};
    std::copy(epk.begin(), epk.end(), salt.begin());
    std::copy(agreement_key.begin(), agreement_key.end(), salt.begin() + 32);
    Wiped<std::array<std::uint8_t, 64>> okm;
    if (!crypto::hkdf_sha256(salt, shared, crypto::as_bytes(KDF_LABEL), okm.value)) return false;
    std::copy_n(okm.value.begin(), 32, out.request_key.begin());
    std::copy_n(okm.value.begin() + 32, 32, out.reply_key.begin());
    return true;
}

std::string signed_message(const crypto::Key32& epk, std::string_view nonce, std::string_view ct) {
    std::string msg;
    msg.reserve(SIGNATURE_TAG.size() + epk.size() + nonce.size() + ct.size());
    msg.append(SIGNATURE_TAG);
    msg.append(crypto::as_text(epk));
    msg.append(nonce);
    msg.append(ct);
    return msg;
}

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
    Wiped<crypto::Key32> secret;
    if (!random.fill(secret.value)) return fail(TEXT_RANDOM_FAILED);
    SealedRequest sealed;
    sealed.keys.epk = crypto::x25519_public(secret.value);

    Wiped<crypto::Key32> shared;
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

    // Members in byte order of their names, all plain base64 with nothing to escape: compact by
    // construction.
    const std::string ct_text = base64::encode(ct);
    const std::string epk_text = base64::encode(to_string(sealed.keys.epk));
    const std::string nonce_text = base64::encode(to_string(nonce));
    std::string& body = sealed.body;
    body.reserve(ct_text.size() + epk_text.size() + nonce_text.size() + 30);
    body.append(R"({"ct":")").append(ct_text);
    body.append(R"(","epk":")").append(epk_text);
    body.append(R"(","nonce":")").append(nonce_text).append(R"("})");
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
