#include "peer/service_peer.h"

#include <stdexcept>

#include "base/clock.h"
#include "base/random.h"
#include "base/strict_json.h"

namespace corvane::testing {

RandomSource& system_random() {
    static SystemRandom random;
    return random;
}

ServicePeer::ServicePeer(ServiceHandler handler) : m_handler(std::move(handler)) {
    auto keys = server::generate_service_keys(system_random());
    if (!keys) throw std::runtime_error("service peer: no random numbers");
    m_keys = *keys;
    if (!m_handler) {
        m_handler = [](const ServiceCall& call, ServicePeer& peer) {
            if (!call.opened || !call.request) return HttpResponse{400, {}, "bad request"};
            return peer.sealed_response(ok_reply(*call.request, system_clock_ms()).dump(), *call.opened);
        };
    }
    m_https = std::make_unique<HttpsPeer>(m_pki, [this](const HttpRequest& http) { return answer(http); });
}

ServiceConfig ServicePeer::config(RandomSource& random) const {
    ServiceConfig config;
    config.base_url = base_url();
    config.agreement_key = m_keys.agreement_key_text();
    config.verify_key = m_keys.verify_key_text();
    config.extra_ca_file = m_pki.ca_file();
    config.random = &random;
    return config;
}

void ServicePeer::set_handler(ServiceHandler handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

std::string ServicePeer::seal(std::string_view plaintext, const server::OpenedRequest& request) {
    auto body = server::seal_reply(plaintext, request, m_keys, system_random());
    if (!body) throw std::runtime_error("service peer: cannot seal");
    return *body;
}

HttpResponse ServicePeer::sealed_response(std::string_view reply_text, const server::OpenedRequest& request) {
    HttpResponse res;
    res.headers.emplace_back("Content-Type", "application/json");
    res.body = seal(reply_text, request);
    return res;
}

nlohmann::json ServicePeer::ok_reply(const nlohmann::json& request, std::uint64_t ts) {
    const std::string action = request.value("a", "");
    nlohmann::json reply = {{"ok", true}, {"code", "ok"}, {"msg", "ok: " + action}, {"ts", ts}};
    if (action == "login" || action == "register" || action == "session") {
        reply["token"] = "test-token";
        reply["script"] = "document.title = document.title;";
        reply["app"] = {{"latest", "0.4.7"}, {"min", "0.4.0"}, {"url", ""}};
    }
    return reply;
}

HttpResponse ServicePeer::answer(const HttpRequest& http) {
    auto opened = server::open_request(http.body, m_keys);
    std::optional<nlohmann::json> request;
    if (opened) {
        auto parsed = json::parse_strict(opened->plaintext);
        if (parsed && parsed->is_object()) request = std::move(*parsed);
    }
    ServiceHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_handler;
    }
    return handler(ServiceCall{http, opened ? &*opened : nullptr, std::move(request)}, *this);
}

}  // namespace corvane::testing
