#pragma once
// HTTPS (or plain HTTP on loopback behind a TLS-terminating proxy) for the one endpoint, on Boost.Beast.
// Every connection carries one exchange and closes, as the launcher opens a fresh one for each.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "server/service/access_log.h"
#include "server/service/pipeline.h"

namespace corvane::server {

inline constexpr std::string_view API_PATH = "/v2/api";

struct TlsFiles {
    std::string certificate_chain;  // PEM
    std::string private_key;        // PEM, not readable by others
};

struct ServerOptions {
    std::string address = "127.0.0.1";
    unsigned short port = 8443;  // 0 picks a free port (tests)
    std::optional<TlsFiles> tls;
    int io_threads = 2;
    int workers = 4;
    // Take the client address from X-Forwarded-For, but only when the peer is on loopback (the proxy).
    bool trust_forwarded_for = false;
    std::size_t body_limit = 64 * 1024;
    std::chrono::seconds io_timeout{30};
    std::chrono::seconds stop_grace{30};
};

class HttpServer {
public:
    HttpServer(ServerOptions options, const Pipeline& pipeline, AccessLog& log);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; the error text names what failed.
    Result<Unit, std::string> start();
    unsigned short port() const;

    // Serves until stop(); SIGTERM and SIGINT stop gracefully, SIGHUP calls on_hangup (when handle_signals).
    void run(bool handle_signals, std::function<void()> on_hangup = {});
    // Graceful: no new connections; those accepted finish their exchange (up to stop_grace), then run
    // returns. Safe from any thread.
    void stop();

    struct Impl;  // public only so the connection templates in the .cpp can name it

private:
    std::unique_ptr<Impl> m;
};

}  // namespace corvane::server
