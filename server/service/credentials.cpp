#include "server/service/credentials.h"

#include <argon2.h>
#include <sodium.h>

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

// Any Argon2 PHC string, whoever made it (libsodium here; other systems' libraries or the argon2 program for
// an imported account): any salt and hash length, any number of lanes. The reference library tells a wrong
// password (ARGON2_VERIFY_MISMATCH) from a hash it could not compute (memory, threads, a malformed string),
// which libsodium's own verification answers alike.
Verdict verify_password(const std::string& stored_hash, std::string_view password) {
    std::string_view s = stored_hash;
    argon2_type type;
    if (s.starts_with("$argon2id$v=19$"))
        type = Argon2_id;
    else if (s.starts_with("$argon2i$v=19$"))
        type = Argon2_i;
    else
        return Verdict::Failed;
    switch (argon2_verify(stored_hash.c_str(), password.data(), password.size(), type)) {
        case ARGON2_OK:
            return Verdict::Match;
        case ARGON2_VERIFY_MISMATCH:
            return Verdict::Mismatch;
        default:
            return Verdict::Failed;
    }
}

bool needs_rehash(const std::string& stored_hash, HashCost cost) {
    return crypto_pwhash_str_needs_rehash(stored_hash.c_str(), cost.ops, cost.mem) != 0;
}

// Nothing is kept between calls: a decoy that could not run leaves nothing behind, and the next one runs
// at whatever cost it is given.
bool burn_verification(std::string_view password, HashCost cost) {
    const unsigned char salt[crypto_pwhash_SALTBYTES] = {};
    unsigned char out[32];  // the length crypto_pwhash_str stores
    bool ran = crypto_pwhash(out, sizeof out, password.data(), password.size(), salt, cost.ops, cost.mem,
                             crypto_pwhash_ALG_ARGON2ID13) == 0;
    sodium_memzero(out, sizeof out);
    return ran;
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
