#pragma once
// A test Corvane service on loopback HTTPS: fresh key pairs, the real service side of the envelope, and
// a handler that decides each answer. Tests and corvane-check runs point a ServiceConfig at it.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "envelope/service_envelope.h"
#include "peer/https_peer.h"
#include "peer/test_pki.h"
#include "service/service_client.h"

namespace corvane::testing {

// One request as the service sees it.
struct ServiceCall {
    const HttpRequest& http;
    // The opened request; nullopt when the body was not a request sealed to this service.
    const server::OpenedRequest* opened;
    // The request object, when the plaintext was a JSON object.
    std::optional<nlohmann::json> request;
};

class ServicePeer;
using ServiceHandler = std::function<HttpResponse(const ServiceCall&, ServicePeer&)>;

class ServicePeer {
public:
    // The default handler answers every request with a valid, current reply (see `ok_reply`).
    explicit ServicePeer(ServiceHandler handler = {});

    // A config for call_service aimed at this service (test CA as the extra root).
    ServiceConfig config(RandomSource& random) const;
    std::string base_url() const { return m_https->base_url(); }
    const std::string& ca_file() const { return m_pki.ca_file(); }
    const server::ServiceKeys& keys() const { return m_keys; }
    HttpsPeer& https() { return *m_https; }
    void set_handler(ServiceHandler handler);

    // The reply envelope for a plaintext, for the request being answered.
    std::string seal(std::string_view plaintext, const server::OpenedRequest& request);
    // A 200 answer carrying the sealed reply text.
    HttpResponse sealed_response(std::string_view reply_text, const server::OpenedRequest& request);

    // {"ok":true,"code":"ok","msg":...,"ts":ts} for action "a", plus a token and a script for sign-ins.
    static nlohmann::json ok_reply(const nlohmann::json& request, std::uint64_t ts);

private:
    HttpResponse answer(const HttpRequest& http);
    TestPki m_pki;
    server::ServiceKeys m_keys;
    std::mutex m_mutex;
    ServiceHandler m_handler;
    std::unique_ptr<HttpsPeer> m_https;
};

// A RandomSource over the kernel, for peers and tools that run outside the launcher's platform layer.
RandomSource& system_random();

}  // namespace corvane::testing
