#pragma once
// The launcher's custom-scheme handler: serves the start page and takes the page's messages.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/web_types.h"
#include "page/ipc_msg.h"
#include "seam/os.h"

namespace corvane {

// The start page as compiled in, with the placeholder the key replaces.
std::string_view start_page_template();
inline constexpr std::string_view IPC_KEY_PLACEHOLDER = "__CV_IPC_KEY__";
// A page message is a few hundred bytes; anything past this is refused unread.
inline constexpr std::size_t MAX_IPC_BODY = 64 * 1024;

// 48 lower-case hex digits from 24 random bytes; nullopt when the random source fails.
std::optional<std::string> make_ipc_key(RandomSource& random);

// The start page with every placeholder replaced by the key. Built once per launch.
std::string build_served_page(std::string_view key);

// The authority of a URI with one ("scheme://authority/..."); nullopt for a bare path.
std::optional<std::string_view> uri_authority(std::string_view uri);

// The path of a request URI: what follows the authority, up to "?" or "#"; "/" when there is none.
std::string_view uri_path(std::string_view uri);

class LocalEndpoint {
public:
    // Takes each accepted message; called on the web view's thread and must not wait.
    using MessageSink = std::function<void(IpcMsg)>;

    // page_origin is where the web view serves the scheme ("corvane://localhost" on WebKitGTK,
    // "http://corvane.localhost" on WebView2); the page's own fetches carry it as their Origin.
    LocalEndpoint(MessageSink sink, std::string key, std::string page_origin,
                  std::shared_ptr<const std::string> served_page);

    // Answers at once; an accepted message goes to the sink, never handled here. Whether the endpoint is
    // still open is the web page's to know (web_page.h): it asks only while it is.
    EndpointResponse handle(const EndpointRequest& request) const;

private:
    bool host_allowed(std::string_view uri) const;
    bool origin_allowed(const EndpointRequest& request) const;
    int take_message(std::string_view body) const;

    MessageSink m_sink;
    std::string m_key;
    std::string m_page_origin;  // without trailing "/"
    std::string m_page_host;    // the origin's authority
    std::shared_ptr<const std::string> m_served_page;
};

}  // namespace corvane
