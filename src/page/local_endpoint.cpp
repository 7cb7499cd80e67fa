#include "page/local_endpoint.h"

#include <array>
#include <cstdint>

#include "base/hex.h"
#include "base/strict_json.h"

namespace corvane {

namespace {

constexpr std::size_t IPC_KEY_BYTES = 24;

std::string_view trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// Printable ASCII, space and tab: what a browser ever puts in an Origin header.
bool is_header_text(std::string_view value) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
    }
    return true;
}

// Same length and bytes, without stopping at the first difference.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |=
            static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return diff == 0;
}

// "type" is required; the other four may be absent (empty) but never another JSON type, null included.
std::optional<IpcMsg> decode_ipc_msg(const nlohmann::json& object) {
    IpcMsg msg;
    if (json::get_string(object, "type", msg.type) != json::Field::Ok) return std::nullopt;
    const std::array<std::pair<std::string_view, std::string*>, 4> optional_fields{
        {{"email", &msg.email}, {"password", &msg.password}, {"lang", &msg.lang}, {"site", &msg.site}}};
    for (const auto& [name, field] : optional_fields) {
        json::Field found = json::get_string(object, name, *field);
        if (found != json::Field::Ok && found != json::Field::Missing) return std::nullopt;
    }
    return msg;
}

}  // namespace

std::optional<std::string> make_ipc_key(RandomSource& random) {
    std::array<std::uint8_t, IPC_KEY_BYTES> bytes{};
    if (!random.fill(bytes)) return std::nullopt;
    std::string key = hex_encode(bytes);
    // The key is the page's only credential; leave no second copy on the stack.
    volatile std::uint8_t* wipe = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) wipe[i] = 0;
    return key;
}

std::string build_served_page(std::string_view key) {
    std::string_view page = start_page_template();
    std::string out;
    out.reserve(page.size() + key.size());
    std::size_t from = 0;
    for (std::size_t at; (at = page.find(IPC_KEY_PLACEHOLDER, from)) != std::string_view::npos;
         from = at + IPC_KEY_PLACEHOLDER.size()) {
        out.append(page.substr(from, at - from));
        out.append(key);
    }
    out.append(page.substr(from));
    return out;
}

std::optional<std::string_view> uri_authority(std::string_view uri) {
    std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon > uri.find_first_of("/?#") ||
        uri.substr(colon + 1, 2) != "//")
        return std::nullopt;
    std::string_view rest = uri.substr(colon + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

std::string_view uri_path(std::string_view uri) {
    std::string_view rest = uri;
    if (!rest.empty() && rest.front() != '/') {
        // Skip "scheme:" and, when present, "//authority".
        std::size_t colon = rest.find(':');
        std::size_t slash = rest.find('/');
        if (colon != std::string_view::npos && colon < slash) {
            rest.remove_prefix(colon + 1);
            if (rest.substr(0, 2) == "//") {
                rest.remove_prefix(2);
                std::size_t end = rest.find_first_of("/?#");
                rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
            }
        }
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest.empty() ? std::string_view("/") : rest;
}

LocalEndpoint::LocalEndpoint(MessageSink sink, std::string key, std::string page_origin,
                             std::shared_ptr<const std::string> served_page)
    : m_sink(std::move(sink)),
      m_key(std::move(key)),
      m_page_origin(trim_trailing_slashes(page_origin)),
      m_page_host(uri_authority(m_page_origin).value_or("")),
      m_served_page(std::move(served_page)) {}

// The scheme answers for any host the page names; only ours may be served (a URI without one is a path).
bool LocalEndpoint::host_allowed(std::string_view uri) const {
    std::optional<std::string_view> host = uri_authority(uri);
    return !host || *host == "localhost" || *host == m_page_host;
}

bool LocalEndpoint::origin_allowed(const EndpointRequest& request) const {
    std::optional<std::string_view> origin = request.header("Origin");
    // A same-origin fetch may send no Origin at all, and opaque contexts send "null"; the key still
    // has to match. Bytes no browser would send are refused rather than waved through.
    if (!origin || *origin == "null") return true;
    if (!is_header_text(*origin)) return false;
    return trim_trailing_slashes(*origin) == m_page_origin;
}

EndpointResponse LocalEndpoint::handle(const EndpointRequest& request) const {
    if (!host_allowed(request.uri)) return {404, {}};
    std::string_view path = uri_path(request.uri);
    if (path == "/ipc") {
        if (request.method != "POST" || !origin_allowed(request)) return {404, {}};
        std::optional<std::string> body = request.body_within(MAX_IPC_BODY);
        if (!body) return {404, {}};
        return {take_message(*body), {}};
    }
    if (path == "/" || path == "/login.html") return {200, *m_served_page};
    return {404, {}};
}

int LocalEndpoint::take_message(std::string_view body) const {
    std::optional<nlohmann::json> value = json::parse_strict(body);
    if (!value || !value->is_object()) return 404;
    std::string key;
    if (json::get_string(*value, "k", key) != json::Field::Ok || !same_key(key, m_key)) return 404;
    // From here on the page gets 204 whatever the message holds; an undecodable one is dropped.
    if (std::optional<IpcMsg> msg = decode_ipc_msg(*value)) {
        m_sink(std::move(*msg));
    }
    return 204;
}

}  // namespace corvane
