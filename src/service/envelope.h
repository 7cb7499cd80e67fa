#pragma once
// The secure envelope around one exchange: the request is sealed to the service's X25519 key with a fresh
// ephemeral key pair; the reply must carry the service's Ed25519 signature over this request's key and
// open with the reply key derived in the same agreement.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/crypto.h"
#include "base/result.h"
#include "seam/os.h"

namespace corvane {

inline constexpr std::string_view KDF_LABEL = "corvane v2";
inline constexpr std::string_view SIGNATURE_TAG = "CV2";

// Owned by one exchange, from seal_request to open_reply; wiped when dropped.
struct ExchangeKeys {
    crypto::Key32 epk{};
    crypto::Key32 reply_key{};

    ExchangeKeys() = default;
    ExchangeKeys(const ExchangeKeys&) = delete;
    ExchangeKeys& operator=(const ExchangeKeys&) = delete;
    ExchangeKeys(ExchangeKeys&& other) noexcept;
    ExchangeKeys& operator=(ExchangeKeys&& other) noexcept;
    ~ExchangeKeys();
};

struct SealedRequest {
    std::string body;  // {"ct","epk","nonce"}, compact
    ExchangeKeys keys;
};

// The reply body's three base64 members, not yet decoded. They are views into the body, which must
// outlive the envelope; a body whose members needed unescaping keeps the unescaped text in `unescaped`,
// and the views point there.
struct Envelope {
    std::string_view nonce;
    std::string_view ct;
    std::string_view sig;
    std::shared_ptr<const std::string> unescaped;
};

// Strict reading of a reply body; nullopt when it is not an Envelope. Other members are ignored.
std::optional<Envelope> parse_envelope(std::string_view body);
// A body about to be destroyed would leave the views dangling.
template <class Body, class = std::enable_if_t<std::is_same_v<Body, std::string>>>
std::optional<Envelope> parse_envelope(Body&& body) = delete;

// The two keys of one agreement: bytes 0-31 and 32-63 of HKDF-SHA256(salt = epk || service key,
// ikm = shared secret, info = "corvane v2").
struct DerivedKeys {
    crypto::Key32 request_key{};
    crypto::Key32 reply_key{};
    ~DerivedKeys();
};
bool derive_keys(const crypto::Key32& shared, const crypto::Key32& epk, const crypto::Key32& agreement_key,
                 DerivedKeys& out) noexcept;

// "CV2" || epk || nonce || ct: the bytes the service signs.
std::string signed_message(const crypto::Key32& epk, std::string_view nonce, std::string_view ct);

// A 44-character standard base64 key text decoding to 32 bytes; nullopt otherwise.
std::optional<crypto::Key32> decode_key(std::string_view text);

// Failures are user texts in the interface language of the moment.
Result<SealedRequest, std::string> seal_request(std::string_view plaintext,
                                                const crypto::Key32& agreement_key, RandomSource& random);
Result<std::string, std::string> open_reply(const ExchangeKeys& keys, const Envelope& envelope,
                                            const crypto::Key32& verify_key);

}  // namespace corvane
