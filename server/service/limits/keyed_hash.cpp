#include "server/service/limits/keyed_hash.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace corvane::server {

namespace {
using Key = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

const Key& process_key() {
    static const Key key = [] {
        Key k;
        // Idempotent and thread-safe; the random source needs it, and a failed one leaves nothing usable.
        if (sodium_init() < 0) std::abort();
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    return key;
}
}  // namespace

std::size_t keyed_hash(const void* data, std::size_t size) {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, static_cast<const unsigned char*>(data), size, process_key().data());
    std::uint64_t h = 0;
    std::memcpy(&h, out, sizeof h);
    return static_cast<std::size_t>(h);
}

}  // namespace corvane::server
