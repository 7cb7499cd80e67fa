#include "server/service/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <csignal>
#include <thread>
#include <vector>

namespace corvane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
    Impl(ServerOptions o, const Pipeline& p, AccessLog& l)
        : opt(std::move(o)),
          pipeline(p),
          log(l),
          acceptor(ioc),
          grace(ioc),
          workers(opt.workers < 1 ? 1 : opt.workers) {}

    void accept();
    void begin_stop();
    void connection_ended() {
        if (active.fetch_sub(1) == 1 && stopping.load()) ioc.stop();
    }
    std::string client_of(const tcp::endpoint& peer, const http::request<http::string_body>& req) const;

    ServerOptions opt;
    const Pipeline& pipeline;
    AccessLog& log;
    // Declared before the io_context: connections still queued in it touch these while it is torn down.
    std::atomic<int> active{0};
    std::atomic<bool> stopping{false};
    asio::io_context ioc;
    std::optional<asio::ssl::context> tls;
    tcp::acceptor acceptor;
    asio::steady_timer grace;
    asio::thread_pool workers;
    unsigned short bound_port = 0;
};

namespace {

// What one connection does, for either stream type: [handshake], read one request, answer, close.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
public:
    Connection(HttpServer::Impl& srv, Stream stream, tcp::endpoint peer)
        : m_srv(srv),
          m_stream(std::move(stream)),
          m_peer(std::move(peer)),
          m_started(std::chrono::steady_clock::now()) {
        m_srv.active.fetch_add(1);
    }
    ~Connection() { m_srv.connection_ended(); }

    void start() {
        auto self = this->shared_from_this();
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            beast::get_lowest_layer(m_stream).expires_after(m_srv.opt.io_timeout);
            m_stream.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
                if (!ec) self->read();
            });
        } else {
            read();
        }
    }

private:
    void read() {
        m_parser.emplace();
        m_parser->body_limit(m_srv.opt.body_limit);
        m_parser->header_limit(16 * 1024);
        beast::get_lowest_layer(m_stream).expires_after(m_srv.opt.io_timeout);
        http::async_read(
            m_stream, m_buffer, *m_parser,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
    }

    void on_read(beast::error_code ec, std::size_t bytes) {
        m_bytes_in = bytes;
        m_client = m_peer.address().to_string();
        if (ec == http::error::body_limit) return respond(413, "");
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated ||
            ec == asio::error::connection_reset || ec == asio::error::eof)
            return;  // the client went away; there is nobody to answer
        if (ec) return respond(400, "");

        auto& req = m_parser->get();
        m_method = std::string(req.method_string());
        m_target = std::string(req.target());
        m_client = m_srv.client_of(m_peer, req);
        if (req.target() != API_PATH) return respond(404, "");
        if (req.method() != http::verb::post) return respond(405, "");

        auto stage = std::make_shared<Stage>(m_srv.pipeline.begin(req.body()));
        if (!stage->needs_worker) return answered(m_srv.pipeline.finish(*stage, m_client));
        // Password hashing and remote storage block, so those exchanges run on the worker pool.
        asio::post(m_srv.workers, [self = this->shared_from_this(), stage] {
            auto answer = self->m_srv.pipeline.finish(*stage, self->m_client);
            asio::post(self->m_stream.get_executor(),
                       [self, answer = std::move(answer)]() mutable { self->answered(std::move(answer)); });
        });
    }

    void answered(HttpAnswer answer) {
        m_action = std::move(answer.action);
        m_code = std::move(answer.code);
        respond(answer.status, std::move(answer.body));
    }

    void respond(int status, std::string body) {
        m_res.result(static_cast<unsigned>(status));
        m_res.version(11);
        if (status == 200) m_res.set(http::field::content_type, "application/json");
        if (status == 405) m_res.set(http::field::allow, "POST");
        m_res.set(http::field::cache_control, "no-store");
        m_res.keep_alive(false);
        m_res.body() = std::move(body);
        m_res.prepare_payload();
        beast::get_lowest_layer(m_stream).expires_after(m_srv.opt.io_timeout);
        http::async_write(m_stream, m_res,
                          [self = this->shared_from_this()](beast::error_code, std::size_t n) {
                              self->logged(n);
                              self->close();
                          });
    }

    void logged(std::size_t bytes_out) {
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                            m_started);
        m_srv.log.write(AccessRecord{m_client, m_method, m_target, static_cast<int>(m_res.result_int()),
                                     m_action, m_code, m_bytes_in, bytes_out, micros.count()});
    }

    void close() {
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(5));
            m_stream.async_shutdown([self = this->shared_from_this()](beast::error_code) {
                beast::error_code ignored;
                beast::get_lowest_layer(self->m_stream).socket().close(ignored);
            });
        } else {
            beast::error_code ignored;
            m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            m_stream.socket().close(ignored);
        }
    }

    HttpServer::Impl& m_srv;
    Stream m_stream;
    tcp::endpoint m_peer;
    std::chrono::steady_clock::time_point m_started;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    http::response<http::string_body> m_res;
    std::string m_client, m_method = "-", m_target = "-", m_action, m_code;
    std::size_t m_bytes_in = 0;
};

}  // namespace

std::string HttpServer::Impl::client_of(const tcp::endpoint& peer,
                                        const http::request<http::string_body>& req) const {
    std::string direct = peer.address().to_string();
    if (!opt.trust_forwarded_for || !peer.address().is_loopback()) return direct;
    auto it = req.find("X-Forwarded-For");
    if (it == req.end()) return direct;
    // The proxy appends the address it saw last; earlier entries are the client's own claims.
    std::string_view list(it->value().data(), it->value().size());
    auto comma = list.rfind(',');
    auto last = comma == std::string_view::npos ? list : list.substr(comma + 1);
    while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
    while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
    beast::error_code ec;
    auto parsed = asio::ip::make_address(std::string(last), ec);
    return ec ? direct : parsed.to_string();
}

void HttpServer::Impl::accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || stopping.load()) return;
        if (!ec) {
            beast::error_code peer_ec;
            auto peer = socket.remote_endpoint(peer_ec);
            if (!peer_ec) {
                if (tls) {
                    std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
                        *this, beast::ssl_stream<beast::tcp_stream>(std::move(socket), *tls), peer)
                        ->start();
                } else {
                    std::make_shared<Connection<beast::tcp_stream>>(
                        *this, beast::tcp_stream(std::move(socket)), peer)
                        ->start();
                }
            }
        }
        accept();
    });
}

void HttpServer::Impl::begin_stop() {
    if (stopping.exchange(true)) return;
    beast::error_code ignored;
    acceptor.close(ignored);
    if (active.load() == 0) return ioc.stop();
    grace.expires_after(opt.stop_grace);
    grace.async_wait([this](beast::error_code ec) {
        if (!ec) ioc.stop();
    });
}

HttpServer::HttpServer(ServerOptions options, const Pipeline& pipeline, AccessLog& log)
    : m(std::make_unique<Impl>(std::move(options), pipeline, log)) {}

HttpServer::~HttpServer() = default;

Result<Unit, std::string> HttpServer::start() {
    beast::error_code ec;
    if (m->opt.tls) {
        m->tls.emplace(asio::ssl::context::tls_server);
        m->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                            ec);
        // The launcher never resumes a TLS session, so session tickets would be CPU spent for nothing.
        SSL_CTX_set_num_tickets(m->tls->native_handle(), 0);
        m->tls->use_certificate_chain_file(m->opt.tls->certificate_chain, ec);
        if (ec)
            return Failure{"cannot load the TLS certificate chain " + m->opt.tls->certificate_chain + ": " +
                           ec.message()};
        m->tls->use_private_key_file(m->opt.tls->private_key, asio::ssl::context::pem, ec);
        if (ec)
            return Failure{"cannot load the TLS private key " + m->opt.tls->private_key + ": " +
                           ec.message()};
    }
    auto address = asio::ip::make_address(m->opt.address, ec);
    if (ec) return Failure{"listen address " + m->opt.address + " is not an IP address"};
    tcp::endpoint endpoint(address, m->opt.port);
    m->acceptor.open(endpoint.protocol(), ec);
    if (!ec) m->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) m->acceptor.bind(endpoint, ec);
    if (!ec) m->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return Failure{"cannot listen on " + m->opt.address + ":" + std::to_string(m->opt.port) + ": " +
                       ec.message()};
    // Kept now: asking the acceptor later would race with its closing on another thread.
    m->bound_port = m->acceptor.local_endpoint(ec).port();
    m->accept();
    return Unit{};
}

unsigned short HttpServer::port() const { return m->bound_port; }

void HttpServer::run(bool handle_signals, std::function<void()> on_hangup) {
    std::optional<asio::signal_set> signals;
    std::function<void()> wait_signal;
    if (handle_signals) {
        signals.emplace(m->ioc, SIGTERM, SIGINT, SIGHUP);
        wait_signal = [&] {
            signals->async_wait([&](beast::error_code ec, int sig) {
                if (ec) return;
                if (sig == SIGHUP) {
                    if (on_hangup) on_hangup();
                    wait_signal();
                } else {
                    m->begin_stop();
                }
            });
        };
        wait_signal();
    }
    std::vector<std::thread> threads;
    for (int i = 1; i < m->opt.io_threads; ++i) threads.emplace_back([this] { m->ioc.run(); });
    m->ioc.run();
    for (auto& t : threads) t.join();
    m->workers.join();
}

void HttpServer::stop() {
    asio::post(m->ioc, [this] { m->begin_stop(); });
}

}  // namespace corvane::server
