// The service's request path: whatever arrives as a body, or as the plaintext inside a correctly sealed
// envelope, must end in an answer (an error status with no body, or a sealed reply) and never a crash.
// The first byte picks the layer: even, the bytes are the HTTP body; odd, they are sealed first.
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fake/scripted_random.h"
#include "server/service/service.h"
#include "service/envelope.h"

using namespace corvane;
using namespace corvane::server;

namespace {

struct World {
    // Reproducible "randomness", so a crashing input replays exactly.
    platform::ScriptedRandom random{{.first = 138, .step = 131, .across_draws = platform::Sequence::RunsOn}};
    ServiceKeys keys;
    ServiceCore core;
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
        std::atexit([] {
            for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((file + suffix).c_str());
        });
        Settings settings;
        settings.database = "sqlite:" + file;
        settings.db_connections = 1;
        // No limit may turn inputs away before they reach the code under test, and hashing stays cheap.
        settings.limits.address_attempts = 0;
        settings.limits.account_failures = 0;
        settings.limits.hash_cost = {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
        w->core =
            std::move(open_service_core(settings, w->keys, Content{"s", VersionBlock{"1", "", ""}})).value();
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
    auto answer = w.core.pipeline->process(body, "192.0.2.1");
    bool fine = answer.status == 200 ? !answer.body.empty() : answer.body.empty();
    if (!fine || answer.status < 200 || answer.status > 599) __builtin_trap();
    return 0;
}
