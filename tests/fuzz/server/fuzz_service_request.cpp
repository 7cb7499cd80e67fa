// The service's request path: whatever arrives as a body, or as the plaintext inside a correctly sealed
// envelope, must end in an answer (an error status with no body, or a sealed reply) and never a crash.
// The first byte picks the layer: even, the bytes are the HTTP body; odd, they are sealed first.
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "server/service/api.h"
#include "server/service/service.h"
#include "service/envelope.h"

using namespace corvane;
using namespace corvane::server;

namespace {

// Reproducible "randomness", so a crashing input replays exactly.
class CountingRandom final : public platform::RandomSource {
public:
    bool fill(std::span<std::uint8_t> out) noexcept override {
        for (auto& b : out) b = static_cast<std::uint8_t>(m_next++ * 131 + 7);
        return true;
    }

private:
    std::uint32_t m_next = 1;
};

struct World {
    CountingRandom random;
    ServiceKeys keys;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<ContentStore> content;
    std::unique_ptr<Api> api;
    std::unique_ptr<EnvelopeCodec> codec;
    std::unique_ptr<Pipeline> pipeline;
};

World* world() {
    static World* w = [] {
        crypto::init();
        auto* w = new World;
        crypto::Key32 seed{};
        seed.fill(42);
        w->keys.agreement_secret = seed;
        w->keys.agreement_public = crypto::x25519_public(seed);
        crypto::ed25519_keypair_from_seed(seed, w->keys.verify_public, w->keys.signing_secret);
        static const std::string file = "/tmp/corvane-fuzz-service-" + std::to_string(::getpid()) + ".db";
        w->storage = std::move(open_storage("sqlite:" + file, 1)).value();
        std::atexit([] {
            for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((file + suffix).c_str());
        });
        w->content = std::make_unique<ContentStore>(std::make_shared<const Content>(Content{"s", VersionBlock{"1", "", ""}}));
        ApiLimits limits;
        limits.address_attempts = 0;
        limits.account_failures = 0;
        limits.hash_cost = {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
        w->api = std::make_unique<Api>(*w->storage, *w->content, limits);
        w->codec = make_envelope_codec(w->keys);
        w->pipeline = std::make_unique<Pipeline>(*w->codec, *w->api, true);
        return w;
    }();
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    World& w = *world();
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string body = rest;
    if (data[0] & 1) {
        auto sealed = seal_request(rest, w.keys.agreement_public, w.random);
        if (!sealed) return 0;
        body = sealed->body;
    }
    auto answer = w.pipeline->process(body, "192.0.2.1");
    bool fine = answer.status == 200 ? !answer.body.empty() : answer.body.empty();
    if (!fine || answer.status < 200 || answer.status > 599) __builtin_trap();
    return 0;
}
