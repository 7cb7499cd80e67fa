// corvane-test-peer: a throwaway Corvane service on loopback HTTPS with fresh keys and a fresh test CA,
// for corvane-check runs, the Windows client's exchanges under wine, and demos. Prints what a client
// needs, then serves until SIGINT or SIGTERM.
//
//   corvane-test-peer [--status N] [--skew-ms N] [--redirects N] [--header-delay-ms N]
//                     [--body-delay-ms N] [--oversized] [--proxy]
//     --status N           answer every request with bare HTTP status N instead of a reply
//     --skew-ms N          put the reply's clock N milliseconds ahead (negative: behind)
//     --redirects N        send the request through N 307 redirects before answering it
//     --header-delay-ms N  wait before the status line; --body-delay-ms N: between headers and body
//     --oversized          answer with a body one byte over the client's limit
//     --proxy              also run a loopback CONNECT proxy and print its address ("proxy-url")
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "base/clock.h"
#include "peer/service_peer.h"

using namespace corvane;
using namespace corvane::testing;

int main(int argc, char** argv) {
    int status = 0;
    long long skew = 0;
    int redirects = 0;
    std::chrono::milliseconds header_delay{0}, body_delay{0};
    bool oversized = false, proxy = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--status" && has_value) {
            status = std::atoi(argv[++i]);
        } else if (arg == "--skew-ms" && has_value) {
            skew = std::atoll(argv[++i]);
        } else if (arg == "--redirects" && has_value) {
            redirects = std::atoi(argv[++i]);
        } else if (arg == "--header-delay-ms" && has_value) {
            header_delay = std::chrono::milliseconds(std::atoll(argv[++i]));
        } else if (arg == "--body-delay-ms" && has_value) {
            body_delay = std::chrono::milliseconds(std::atoll(argv[++i]));
        } else if (arg == "--oversized") {
            oversized = true;
        } else if (arg == "--proxy") {
            proxy = true;
        } else {
            std::cerr << "usage: corvane-test-peer [--status N] [--skew-ms N] [--redirects N] "
                         "[--header-delay-ms N] [--body-delay-ms N] [--oversized] [--proxy]\n";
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
    ServicePeer peer([=](const ServiceCall& call, ServicePeer& self) {
        if (status != 0) return HttpResponse{status, {}, ""};
        // Each hop sends a 307 to the next; hop `redirects` answers.
        const std::string& target = call.http.target;
        const int hop = target.starts_with("/hop/") ? std::atoi(target.c_str() + 5) : 0;
        if (hop < redirects) return HttpResponse{307, {{"Location", "/hop/" + std::to_string(hop + 1)}}, ""};
        if (oversized) return HttpResponse{200, {}, std::string(MAX_REPLY_BODY + 1, ' ')};
        if (!call.opened || !call.request) return HttpResponse{400, {}, "bad request"};
        const auto ts = static_cast<std::uint64_t>(static_cast<long long>(system_clock_ms()) + skew);
        HttpResponse r = self.sealed_response(ServicePeer::ok_reply(*call.request, ts).dump(), *call.opened);
        r.header_delay = header_delay;
        r.body_delay = body_delay;
        return r;
    });
    std::unique_ptr<ConnectProxy> connect_proxy;
    if (proxy) connect_proxy = std::make_unique<ConnectProxy>();
    std::cout << "url " << peer.base_url() << "\n"
              << "agreement-key " << peer.keys().agreement_key_text() << "\n"
              << "verify-key " << peer.keys().verify_key_text() << "\n";
    if (connect_proxy) std::cout << "proxy-url http://127.0.0.1:" << connect_proxy->port() << "\n";
    std::cout << "ca-file " << peer.ca_file() << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
    return 0;
}
