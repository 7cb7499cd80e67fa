#pragma once
// GET /metrics on a listener of its own, in plain HTTP, apart from the public port: a scraper on the
// operator's network reaches it, launchers never do. One thread; each connection gets one answer.
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace corvane::server {

class MetricsServer {
public:
    // `page` renders the exposition at each scrape.
    MetricsServer(std::string address, unsigned short port, std::function<std::string()> page);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Binds and starts serving on its own thread; the error names what failed.
    Result<Unit, std::string> start();
    unsigned short port() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m;
};

}  // namespace corvane::server
