#include "service/envelope.h"

#include <algorithm>
#include <array>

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
    auto value = json::parse_strict(body);
    if (!value || !value->is_object()) return std::nullopt;
    // The members are moved out, not copied: ct carries the whole reply.
    auto take = [&](const char* name, std::string& out) {
        auto it = value->find(name);
        if (it == value->end() || !it->is_string()) return false;
        out = std::move(it->get_ref<std::string&>());
        return true;
    };
    Envelope env;
    if (!take("nonce", env.nonce) || !take("ct", env.ct) || !take("sig", env.sig)) return std::nullopt;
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
                                                const crypto::Key32& agreement_key,
                                                platform::RandomSource& random) {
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

    // Members in byte order of their names, all plain base64: compact by construction.
    sealed.body = json::write_compact(nlohmann::json{{"ct", base64::encode(ct)},
                                                     {"epk", base64::encode(to_string(sealed.keys.epk))},
                                                     {"nonce", base64::encode(to_string(nonce))}});
    return sealed;
}

Result<std::string, std::string> open_reply(const ExchangeKeys& keys, const Envelope& envelope,
                                            const crypto::Key32& verify_key) {
    auto nonce_raw = base64::decode(envelope.nonce);
    if (!nonce_raw) return fail(TEXT_INVALID_RESPONSE);
    // The ciphertext is decoded straight into the signed message, behind its prefix: one copy of the reply.
    std::string message = signed_message(keys.epk, *nonce_raw, {});
    const std::size_t ct_offset = message.size();
    if (!base64::decode_append(envelope.ct, message)) return fail(TEXT_INVALID_RESPONSE);
    const std::string_view ct = std::string_view(message).substr(ct_offset);
    auto sig_raw = base64::decode(envelope.sig);
    if (!sig_raw) return fail(TEXT_INVALID_RESPONSE);
    if (nonce_raw->size() != 12) return fail(TEXT_INVALID_RESPONSE);
    if (!crypto::ed25519_is_point(verify_key)) return fail(KEY_ERROR);
    if (sig_raw->size() != 64) return fail(BAD_SIGNATURE_FORMAT);

    crypto::Signature64 sig{};
    std::copy(sig_raw->begin(), sig_raw->end(), sig.begin());
    if (!crypto::ed25519_verify(sig, crypto::as_bytes(message), verify_key)) return fail(VERIFICATION_FAILED);

    if (ct.size() < crypto::GCM_TAG_SIZE) return fail(DECRYPTION_FAILED);
    crypto::Nonce12 nonce{};
    std::copy(nonce_raw->begin(), nonce_raw->end(), nonce.begin());
    std::string plaintext;
    if (!crypto::aes256gcm_open(keys.reply_key, nonce, crypto::as_bytes(ct), plaintext))
        return fail(DECRYPTION_FAILED);
    return plaintext;
}

}  // namespace corvane
