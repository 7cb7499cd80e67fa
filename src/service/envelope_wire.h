#pragma once
// The envelope's wire form, the one copy both sides use: the launcher writes requests and reads replies,
// the service reads requests and writes replies. A body is a compact JSON object of standard base64
// members, names in ascending byte order:
//   request  {"ct":"…","epk":"…","nonce":"…"}
//   reply    {"ct":"…","nonce":"…","sig":"…"}
// Beside it, the two computations both sides must make alike: the agreement's keys and the signed bytes.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/crypto.h"

namespace corvane {

inline constexpr std::string_view KDF_LABEL = "corvane v2";
inline constexpr std::string_view SIGNATURE_TAG = "CV2";

// A body's base64 members, not yet decoded. They are views into the body, which must outlive them; a
// body whose members needed unescaping keeps the unescaped text in `unescaped`, and the views point there.
struct RequestBody {
    std::string_view ct;
    std::string_view epk;
    std::string_view nonce;
    std::shared_ptr<const std::string> unescaped;
};
struct Envelope {
    std::string_view nonce;
    std::string_view ct;
    std::string_view sig;
    std::shared_ptr<const std::string> unescaped;
};

std::string write_request_body(crypto::Bytes ct, const crypto::Key32& epk, const crypto::Nonce12& nonce);
// `nonce` and `ct` as given, of any length: tests craft replies that a correct service would never send.
std::string write_reply_body(crypto::Bytes ct, crypto::Bytes nonce, const crypto::Signature64& sig);

// Strict reading of a body; nullopt when it is not one. Other members are ignored.
std::optional<RequestBody> parse_request_body(std::string_view body);
std::optional<Envelope> parse_envelope(std::string_view body);
// A body about to be destroyed would leave the views dangling.
template <class Body, class = std::enable_if_t<std::is_same_v<Body, std::string>>>
std::optional<RequestBody> parse_request_body(Body&& body) = delete;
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

}  // namespace corvane
