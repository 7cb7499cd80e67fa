// corvane-test-peer: a throwaway Corvane service on loopback HTTPS with fresh keys and a fresh test CA,
// for corvane-check runs and demos. Prints what a client needs, then serves until SIGINT or SIGTERM.
//
//   corvane-test-peer [--status N] [--skew-ms N]
//     --status N    answer every request with bare HTTP status N instead of a reply
//     --skew-ms N   put the reply's clock N milliseconds ahead (negative: behind)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/clock.h"
#include "peer/service_peer.h"

using namespace corvane;
using namespace corvane::testing;

int main(int argc, char** argv) {
    int status = 0;
    long long skew = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--status" && i + 1 < argc) {
            status = std::atoi(argv[++i]);
        } else if (arg == "--skew-ms" && i + 1 < argc) {
            skew = std::atoll(argv[++i]);
        } else {
            std::cerr << "usage: corvane-test-peer [--status N] [--skew-ms N]\n";
            return 2;
        }
    }
    // Block the stop signals in every thread; the main thread waits for them below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    service_init();
    ServicePeer peer([status, skew](const ServiceCall& call, ServicePeer& self) {
        if (status != 0) return HttpResponse{status, {}, ""};
        if (!call.opened || !call.request) return HttpResponse{400, {}, "bad request"};
        const auto ts = static_cast<std::uint64_t>(static_cast<long long>(system_clock_ms()) + skew);
        return self.sealed_response(ServicePeer::ok_reply(*call.request, ts).dump(), *call.opened);
    });
    std::cout << "url " << peer.base_url() << "\n"
              << "agreement-key " << peer.keys().agreement_key_text() << "\n"
              << "verify-key " << peer.keys().verify_key_text() << "\n"
              << "ca-file " << peer.ca_file() << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
    return 0;
}
