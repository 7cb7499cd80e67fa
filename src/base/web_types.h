#pragma once
// One request to the launcher's custom scheme and its answer, independent of any web view.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct EndpointRequest {
    std::string method;
    std::string uri;  // as the web view gives it: scheme, host, path, query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // the body, when no reader is given
    // Reads the body when it is wanted, at most `limit` bytes; nullopt when it is longer or unreadable. A web
    // view that streams bodies gives one, so a request that is refused anyway costs no reading.
    std::function<std::optional<std::string>(std::size_t limit)> read_body = nullptr;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
    // The body through the reader or from `body`; nullopt when it is longer than `limit`.
    std::optional<std::string> body_within(std::size_t limit) const;
};

// Every answer carries exactly these two headers.
inline constexpr std::string_view ENDPOINT_CONTENT_TYPE = "text/html; charset=utf-8";
inline constexpr std::string_view ENDPOINT_CACHE_CONTROL = "no-store";

struct EndpointResponse {
    EndpointResponse() = default;
    EndpointResponse(int answer_status, std::string_view answer_body)
        : status(answer_status), body(answer_body) {}

    int status = 404;
    // Refers to the endpoint's kept page (or is empty); valid for the endpoint's life.
    std::string_view body;
    // Kept by the web view until the page has read the whole answer, then dropped (on any thread): the
    // core holds its own navigations until then, since a main-frame load aborts the page's unread fetches.
    std::shared_ptr<void> in_flight;
};

// Whether the user's own input (a click, a key) started a navigation or asked for a window, as the web view
// tells it; a page's script acting on its own is No.
enum class UserGesture { No, Yes };

enum class LoadEvent {
    Started,
    Committed,  // the new page's content started arriving: from here on it, not the old page, is shown
    Finished,   // the load succeeded
    Failed,     // the load ended with an error (the web view may show its own error page)
};

}  // namespace corvane
