// The Windows build of libcurl from scripts/windows-libs is the one the launcher expects: Schannel alone,
// HTTP and HTTPS only, asynchronous name lookups, proxies taken from the environment. (The Windows builds
// of libsodium and libcrypto meet their known answers in service_tests, built for Windows as for Linux.)
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <winsock2.h>  // brings windows.h in the order Winsock needs
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane {
namespace {

// libcurl's global state, for one test.
struct CurlGlobal {
    CurlGlobal() { EXPECT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

TEST(WindowsCurl, SchannelAloneHttpOnly) {
    // Every TLS backend built in is listed, whatever the answer; choosing OpenSSL must fail.
    const curl_ssl_backend** backends = nullptr;
    EXPECT_NE(curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, &backends), CURLSSLSET_OK);
    ASSERT_NE(backends, nullptr);
    std::vector<curl_sslbackend> ids;
    for (auto p = backends; *p; ++p) ids.push_back((*p)->id);
    EXPECT_EQ(ids, std::vector<curl_sslbackend>{CURLSSLBACKEND_SCHANNEL});

    CurlGlobal global;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->ssl_version, nullptr);
    EXPECT_EQ(std::string(info->ssl_version).rfind("Schannel", 0), 0u) << info->ssl_version;
    EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
    // Name lookups in a thread of their own, so the exchange's time limits cover them.
    EXPECT_NE(info->features & CURL_VERSION_ASYNCHDNS, 0);
    EXPECT_EQ(info->features & CURL_VERSION_LIBZ, 0);
    std::set<std::string> protocols;
    for (auto p = info->protocols; *p; ++p) protocols.insert(*p);
    EXPECT_EQ(protocols, (std::set<std::string>{"http", "https"}));
}

// A TCP listener on 127.0.0.1, on a port the system picks.
class Listener {
public:
    Listener() {
        m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof addr;
        auto* any = reinterpret_cast<sockaddr*>(&addr);
        if (m_socket == INVALID_SOCKET || bind(m_socket, any, size) != 0 || listen(m_socket, 4) != 0 ||
            getsockname(m_socket, any, &size) != 0) {
            ADD_FAILURE() << "no listener: " << WSAGetLastError();
            return;
        }
        m_port = ntohs(addr.sin_port);
    }
    ~Listener() { closesocket(m_socket); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    SOCKET socket_handle() const { return m_socket; }
    unsigned port() const { return m_port; }

private:
    SOCKET m_socket = INVALID_SOCKET;
    unsigned m_port = 0;
};

// What the first connection brought: which listener took it and its first bytes (up to the first line).
struct Arrival {
    int listener = -1;
    std::string head;
};

std::optional<Arrival> first_arrival(const Listener& a, const Listener& b) {
    WSAPOLLFD fds[2] = {{a.socket_handle(), POLLRDNORM, 0}, {b.socket_handle(), POLLRDNORM, 0}};
    if (WSAPoll(fds, 2, 15000) <= 0) return std::nullopt;
    Arrival arrival;
    arrival.listener = (fds[0].revents & POLLRDNORM) ? 0 : 1;
    SOCKET peer = accept(fds[arrival.listener].fd, nullptr, nullptr);
    if (peer == INVALID_SOCKET) return std::nullopt;
    DWORD wait_ms = 10000;
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait_ms), sizeof wait_ms);
    char c = 0;
    while (arrival.head.size() < 200 && recv(peer, &c, 1, 0) == 1) {
        arrival.head.push_back(c);
        if (arrival.head.ends_with("\r\n") || (arrival.head.size() >= 3 && arrival.head[0] == '\x16')) break;
    }
    closesocket(peer);  // the request fails here; only where it went matters
    return arrival;
}

void clear_proxy_variables() {
    // Windows' variable names are case-insensitive: this also clears the lower-case forms.
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY"}) {
        SetEnvironmentVariableA(name, nullptr);
    }
}

using Variables = std::vector<std::pair<const char*, const char*>>;  // "{proxy}" stands for the proxy's URL

// One HTTPS request to `server` with only the given proxy variables set, answered by nobody: where did it go?
std::optional<Arrival> send_request(const Variables& variables, const Listener& proxy,
                                    const Listener& server) {
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    clear_proxy_variables();
    for (const auto& [name, value] : variables) {
        SetEnvironmentVariableA(name, std::string(value) == "{proxy}" ? proxy_url.c_str() : value);
    }
    CURL* easy = curl_easy_init();
    if (!easy) return std::nullopt;
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v2/api";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
    CURLcode result = CURLE_OK;
    std::thread request([&] { result = curl_easy_perform(easy); });
    auto arrival = first_arrival(proxy, server);
    request.join();
    curl_easy_cleanup(easy);
    clear_proxy_variables();
    EXPECT_NE(result, CURLE_OK);  // nobody answered
    return arrival;
}

TEST(WindowsCurl, ProxyFromTheEnvironment) {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    CurlGlobal global;
    enum Route { ViaProxy, Direct };
    const struct {
        const char* name;
        Variables variables;
        Route route;
    } cases[] = {
        {"none", {}, Direct},
        {"https_proxy", {{"https_proxy", "{proxy}"}}, ViaProxy},
        {"ALL_PROXY", {{"ALL_PROXY", "{proxy}"}}, ViaProxy},
        {"NO_PROXY names the host", {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "127.0.0.1"}}, Direct},
        {"NO_PROXY names another", {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "example.test"}}, ViaProxy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener proxy, server;
        const auto arrival = send_request(c.variables, proxy, server);
        ASSERT_TRUE(arrival.has_value()) << "the request reached neither listener";
        if (c.route == ViaProxy) {
            EXPECT_EQ(arrival->listener, 0);
            EXPECT_EQ(arrival->head, "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1\r\n");
        } else {
            EXPECT_EQ(arrival->listener, 1);
            // A TLS handshake record: Schannel is at work in this process.
            ASSERT_FALSE(arrival->head.empty());
            EXPECT_EQ(arrival->head[0], '\x16');
        }
    }
    WSACleanup();
}

}  // namespace
}  // namespace corvane
