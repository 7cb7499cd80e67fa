#pragma once
// The hash of tables whose keys clients choose (the replay cache, the rate limits, the connection counts):
// SipHash under a key drawn at random once per process, so nobody can pick keys that all land in one
// bucket and turn each look-up into a walk.
#include <cstddef>
#include <string_view>

namespace corvane::server {

std::size_t keyed_hash(const void* data, std::size_t size);

struct KeyedHash {
    std::size_t operator()(std::string_view key) const noexcept { return keyed_hash(key.data(), key.size()); }
};

}  // namespace corvane::server
