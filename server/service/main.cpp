// corvane-service: the reference Corvane service.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "server/service/service.h"

using namespace corvane::server;

namespace {
void usage() {
    std::printf(
        "usage: corvane-service [--config FILE] [--name=value ...]\n\nsettings (file: name = value):\n");
    for (auto& [name, meaning] : setting_names()) std::printf("  %-24s %s\n", name.c_str(), meaning.c_str());
    std::printf(
        "\nSIGHUP re-reads the tools script, the version block and reopens the access log;\n"
        "SIGTERM stops after the exchanges in flight (stop_grace_seconds at most).\n");
}
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (auto& a : args)
        if (a == "--help" || a == "-h") return usage(), 0;
    if (!corvane::crypto::init()) {
        log_line("the crypto library failed to start");
        return 1;
    }
    auto settings = load_settings(args);
    if (!settings) {
        log_line(settings.error());
        return 2;
    }
    auto service = Service::create(*settings);
    if (!service) {
        log_line("not started: " + service.error());
        return 1;
    }
    log_line("listening on " + settings->listen_address + ":" + std::to_string((*service)->port()) +
             (settings->tls_certificate.empty() ? " (plain HTTP, behind a TLS proxy)" : " (HTTPS)"));
    int left = (*service)->run(true);
    if (left > 0) {
        // Those requests' clients have had their answer (503) or gone; waiting longer on a stuck database
        // would break the stop's promise, and destroying the storage under a running worker would crash.
        log_line("stopped; " + std::to_string(left) +
                 " request(s) still running on a worker after the stop grace were abandoned");
        std::fflush(stdout);
        std::_Exit(0);
    }
    log_line("stopped");
    return 0;
}
