#include "server/service/credentials.h"

#include <sodium.h>

#include <mutex>

namespace corvane::server {

std::string email_key(std::string_view email) {
    std::string out(email);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {
// libsodium must be initialised once before its random source is used; it is idempotent and thread-safe.
[[maybe_unused]] const int sodium_ready = sodium_init();

bool is_space_or_control(unsigned char c) { return c <= 0x20 || c == 0x7f; }
}  // namespace

// Examples:  a@b.cd → yes   a@b.c → no   a@b.c.de → yes   a@@b.cd → no   "a b@c.de" → no   @b.cd → no
bool email_acceptable(std::string_view email) {
    if (email.empty() || email.size() > 254) return false;
    for (unsigned char c : email)
        if (is_space_or_control(c)) return false;
    auto at = email.find('@');
    if (at == 0 || at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos)
        return false;
    auto domain = email.substr(at + 1);
    // Some dot must leave at least two characters after it and one before it; the last dot is not enough
    // ("a@b.cd.e" passes the start page through its first dot).
    for (std::size_t i = 1; i < domain.size(); ++i)
        if (domain[i] == '.' && domain.size() - i - 1 >= 2) return true;
    return false;
}

bool password_acceptable(std::string_view password) {
    if (password.size() > MAX_PASSWORD_BYTES) return false;
    std::size_t code_points = 0;
    for (unsigned char c : password)
        if ((c & 0xC0) != 0x80) ++code_points;
    return code_points >= 6;
}

HashCost interactive_cost() {
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

HashCost moderate_cost() { return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE}; }

HashCost sensitive_cost() { return {crypto_pwhash_OPSLIMIT_SENSITIVE, crypto_pwhash_MEMLIMIT_SENSITIVE}; }

std::optional<std::string> hash_password(std::string_view password, HashCost cost) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.ops, cost.mem,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::nullopt;
    return std::string(out);
}

bool verify_password(const std::string& stored_hash, std::string_view password) {
    return crypto_pwhash_str_verify(stored_hash.c_str(), password.data(), password.size()) == 0;
}

void burn_verification(std::string_view password, HashCost cost) {
    static std::once_flag once;
    static std::string dummy;
    std::call_once(once, [&] { dummy = hash_password("corvane-unknown-account", cost).value_or(""); });
    if (!dummy.empty()) (void)verify_password(dummy, password);
}

std::string new_token() {
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(out, sizeof out, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(raw, sizeof raw);
    return std::string(out);
}

std::string token_hash(std::string_view token) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex);
}

}  // namespace corvane::server
