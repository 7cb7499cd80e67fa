// corvane-service: the reference Corvane service.
#include <cstdio>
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
        "SIGTERM stops after the exchanges in flight.\n");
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
    (*service)->run(true);
    log_line("stopped");
    return 0;
}
