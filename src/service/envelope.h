#pragma once
// The secure envelope around one exchange: the request is sealed to the service's X25519 key with a fresh
// ephemeral key pair; the reply must carry the service's Ed25519 signature over this request's key and
// open with the reply key derived in the same agreement.
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/result.h"
#include "seam/os.h"
#include "service/envelope_wire.h"

namespace corvane {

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

// A 44-character standard base64 key text decoding to 32 bytes; nullopt otherwise.
std::optional<crypto::Key32> decode_key(std::string_view text);

// Failures are user texts in the interface language of the moment.
Result<SealedRequest, std::string> seal_request(std::string_view plaintext,
                                                const crypto::Key32& agreement_key, RandomSource& random);
Result<std::string, std::string> open_reply(const ExchangeKeys& keys, const Envelope& envelope,
                                            const crypto::Key32& verify_key);

}  // namespace corvane
