// The reply path as a hostile service drives it. The first byte picks the way in:
//   even: the input is a reply body -> parse_envelope -> open_reply -> parse_reply
//   odd:  the input is a reply text that a genuine service seals and signs, so the fuzzer reaches
//         parse_reply and the clock comparison through a real open_reply
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "envelope/service_envelope.h"
#include "platform/fake/scripted_random.h"
#include "service/envelope.h"
#include "service/service_client.h"

namespace {

using namespace corvane;

struct Fixture {
    // Deterministic "random" bytes: the fuzzer needs reproducible runs.
    platform::ScriptedRandom random{{.first = 138, .step = 131, .across_draws = platform::Sequence::RunsOn}};
    server::ServiceKeys keys = *server::generate_service_keys(random);
    SealedRequest sealed =
        std::move(seal_request(R"({"a":"session"})", keys.agreement_public, random).value());
    server::OpenedRequest opened = *server::open_request(sealed.body, keys);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture* f = [] {
        crypto::init();
        return new Fixture;
    }();
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string body;
    if (data[0] % 2 == 0) {
        body.assign(input);
    } else {
        auto sealed = server::seal_reply(input, f->opened, f->keys, f->random);
        if (!sealed) return 0;
        body = std::move(*sealed);
    }
    auto envelope = parse_envelope(body);
    if (!envelope) return 0;
    auto opened = open_reply(f->sealed.keys, *envelope, f->keys.verify_public);
    if (data[0] % 2 == 1) {
        // A genuine reply must always open, and to exactly what was sealed.
        if (!opened || *opened != input) std::abort();
    }
    if (!opened) return 0;
    if (auto reply = parse_reply(*opened)) (void)clock_within_tolerance(system_clock_ms(), reply->ts);
    return 0;
}
