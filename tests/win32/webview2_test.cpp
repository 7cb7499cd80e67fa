// The WebView2 backend against doubles of the runtime's interfaces: what it asks of the environment,
// controller and web view, and how each runtime event reaches the seam's hooks.
#include <gtest/gtest.h>
#include <shlwapi.h>
#include <windows.h>
#include <wrl/client.h>

#include <memory>
#include <vector>

#include "page/local_endpoint.h"
#include "platform/win32/webview2/com_callback.h"
#include "platform/win32/webview2/webview2_web_view.h"
#include "platform/win32/win32_text.h"
#include "win32/webview2_stubs.h"

namespace corvane::platform::win32 {
namespace {

using Microsoft::WRL::ComPtr;
using namespace testing;

// ---- doubles

std::string read_all(IStream* stream) {
    std::string out;
    char chunk[4096];
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(chunk, sizeof chunk, &got)) && got > 0) out.append(chunk, got);
    return out;
}

class FakeSettings : public StubSettings {
public:
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL on) override { return set(status_bar, on); }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL on) override { return set(zoom_control, on); }
    int status_bar = -1;  // -1: never set
    int zoom_control = -1;

private:
    static HRESULT set(int& field, BOOL on) {
        field = on ? 1 : 0;
        return S_OK;
    }
};

class FakeWebView : public StubWebView {
public:
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        settings.AddRef();
        *out = &settings;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        *uri = co_string(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        navigated.emplace_back(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                            ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        scripts.emplace_back(script);
        script_handlers += handler != nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* out) override {
        *out = co_string(title);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
        const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        filters.emplace_back(uri);
        filter_context = context;
        return S_OK;
    }
#define CORVANE_FAKE_EVENT(Event, Handler)                                                            \
    HRESULT STDMETHODCALLTYPE add_##Event(Handler* handler, EventRegistrationToken* token) override { \
        on_##Event = handler;                                                                         \
        token->value = ++tokens;                                                                      \
        return S_OK;                                                                                  \
    }                                                                                                 \
    HRESULT STDMETHODCALLTYPE remove_##Event(EventRegistrationToken) override {                       \
        on_##Event.Reset();                                                                           \
        ++removed;                                                                                    \
        return S_OK;                                                                                  \
    }                                                                                                 \
    ComPtr<Handler> on_##Event;
    CORVANE_FAKE_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
    CORVANE_FAKE_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
    CORVANE_FAKE_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
    CORVANE_FAKE_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
    CORVANE_FAKE_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler)
    CORVANE_FAKE_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
#undef CORVANE_FAKE_EVENT

    FakeSettings settings;
    std::wstring source;
    std::wstring title;
    std::vector<std::wstring> navigated, scripts, filters;
    int script_handlers = 0;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT filter_context{};
    int tokens = 0;
    int removed = 0;
};

class FakeController : public StubController {
public:
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
        bounds.push_back(r);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        view.AddRef();
        *out = &view;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        ++closed;
        return S_OK;
    }
    FakeWebView view;
    std::vector<RECT> bounds;
    int closed = 0;
};

class FakeResponse : public StubWebResourceResponse {
public:
    int status = 0;
    std::wstring reason, headers;
    std::string body;
};

class FakeEnvironment : public StubEnvironment {
public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        controller_parent = parent;
        if (FAILED(controller_call)) return controller_call;
        handler->Invoke(controller_result, SUCCEEDED(controller_result) ? &controller : nullptr);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                        LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** out) override {
        auto response = std::make_unique<FakeResponse>();
        response->status = status;
        response->reason = reason;
        response->headers = headers;
        response->body = read_all(content);
        *out = response.get();
        responses.push_back(std::move(response));
        return S_OK;
    }
    FakeController controller;
    HWND controller_parent = nullptr;
    HRESULT controller_call = S_OK;    // what CreateCoreWebView2Controller returns
    HRESULT controller_result = S_OK;  // what it reports to its handler
    std::vector<std::unique_ptr<FakeResponse>> responses;
};

// ---- event arguments

class NavigationStartingArgs : public StubNavigationStartingEventArgs {
public:
    explicit NavigationStartingArgs(std::wstring uri) : uri(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = co_string(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override {
        cancel = c;
        return S_OK;
    }
    std::wstring uri;
    BOOL cancel = FALSE;
};

class ContentLoadingArgs : public StubContentLoadingEventArgs {};

class NavigationCompletedArgs : public StubNavigationCompletedEventArgs {
public:
    explicit NavigationCompletedArgs(BOOL success) : success(success) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
        *out = success;
        return S_OK;
    }
    BOOL success;
};

class NewWindowArgs : public StubNewWindowRequestedEventArgs {
public:
    explicit NewWindowArgs(std::wstring uri) : uri(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = co_string(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL h) override {
        handled = h;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override {
        ++new_windows;
        return S_OK;
    }
    std::wstring uri;
    BOOL handled = FALSE;
    int new_windows = 0;
};

class HeaderIterator : public StubHttpHeadersCollectionIterator {
public:
    explicit HeaderIterator(std::vector<std::pair<std::wstring, std::wstring>> headers)
        : headers(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
        if (at >= headers.size()) return E_FAIL;
        *name = co_string(headers[at].first);
        *value = co_string(headers[at].second);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* out) override {
        *out = at < headers.size();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveNext(BOOL* out) override {
        ++at;
        *out = at < headers.size();
        return S_OK;
    }
    std::vector<std::pair<std::wstring, std::wstring>> headers;
    std::size_t at = 0;
};

class RequestHeaders : public StubHttpRequestHeaders {
public:
    explicit RequestHeaders(std::vector<std::pair<std::wstring, std::wstring>> headers)
        : iterator(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
        iterator.AddRef();
        *out = &iterator;
        return S_OK;
    }
    HeaderIterator iterator;
};

class Request : public StubWebResourceRequest {
public:
    Request(std::wstring method, std::wstring uri, std::vector<std::pair<std::wstring, std::wstring>> headers,
            std::string body)
        : method(std::move(method)),
          uri(std::move(uri)),
          headers(std::move(headers)),
          body(std::move(body)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = co_string(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override {
        *out = co_string(method);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override {
        headers.AddRef();
        *out = &headers;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
        ++content_asked;
        *out = body.empty() ? nullptr
                            : SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                                static_cast<UINT>(body.size()));
        return S_OK;
    }
    std::wstring method, uri;
    RequestHeaders headers;
    std::string body;
    int content_asked = 0;
};

class ResourceArgs : public StubWebResourceRequestedEventArgs {
public:
    explicit ResourceArgs(Request& request) : request(request) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        request.AddRef();
        *out = &request;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
        response = static_cast<FakeResponse*>(r);
        return S_OK;
    }
    Request& request;
    FakeResponse* response = nullptr;
};

// ---- the fixture: a real main window, the backend over the doubles, and hooks that record

struct PageLoad {
    LoadEvent event;
    std::string url;
    bool operator==(const PageLoad&) const = default;
};

class WebView2Backend : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = ui.create_window("Corvane", [] {});
        ASSERT_TRUE(made.ok());
        window.reset(static_cast<Win32Window*>(made.value().release()));
    }

    WebViewHooks recording_hooks() {
        WebViewHooks hooks;
        hooks.scheme_request = [this](const EndpointRequest& r) {
            return endpoint ? endpoint->handle(r) : EndpointResponse{};
        };
        hooks.allow_navigation = [this](std::string_view url, UserGesture) {
            asked.emplace_back(url);
            return url.starts_with("http://corvane.localhost/") || url.starts_with("https://game.example/");
        };
        hooks.on_new_window = [this](std::string_view url, UserGesture) { new_windows.emplace_back(url); };
        hooks.on_page_load = [this](LoadEvent e, std::string_view url) {
            loads.push_back({e, std::string(url)});
        };
        hooks.keep_page_after_failure = [this](std::string_view url, UserGesture) {
            kept.emplace_back(url);
            return true;
        };
        hooks.on_title_changed = [this](std::string title) { titles.push_back(std::move(title)); };
        return hooks;
    }

    // The backend over `environment`, with what the loader double was given kept.
    Result<std::unique_ptr<WebView>, std::string> create(HRESULT loader_call = S_OK,
                                                         HRESULT environment_result = S_OK) {
        CreateEnvironment loader = [=, this](
                                       PCWSTR folder, ICoreWebView2EnvironmentOptions* options,
                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
            given_folder = folder;
            LPWSTR text = nullptr;
            if (SUCCEEDED(options->get_AdditionalBrowserArguments(&text))) given_arguments = take_wide(text);
            if (SUCCEEDED(options->get_Language(&text))) given_language = take_wide(text);
            if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&text)))
                given_version = take_wide(text);
            if (FAILED(loader_call)) return loader_call;
            done->Invoke(environment_result, SUCCEEDED(environment_result) ? &environment : nullptr);
            return S_OK;
        };
        const WebViewSettings settings{L"C:\\profiles\\WebView-3", "zh-TW", "corvane://localhost/login.html"};
        return create_webview2(*window, settings, recording_hooks(), loader);
    }

    static std::wstring take_wide(LPWSTR text) {
        std::wstring out = text ? text : L"";
        CoTaskMemFree(text);
        return out;
    }

    FakeWebView& view() { return environment.controller.view; }

    // A runtime event delivered to the handler the backend registered.
    template <class Handler, class Args>
    void fire(ComPtr<Handler>& handler, Args& args) {
        ASSERT_TRUE(handler);
        handler->Invoke(&view(), &args);
    }

    Win32UiBackend ui;
    std::unique_ptr<Win32Window> window;
    FakeEnvironment environment;
    std::unique_ptr<LocalEndpoint> endpoint;
    std::wstring given_folder, given_arguments, given_language, given_version;
    std::vector<std::string> asked, new_windows, kept, titles;
    std::vector<PageLoad> loads;
};

TEST_F(WebView2Backend, CreationGivesTheSettingsAndOpensTheStartPage) {
    auto made = create();
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(given_folder, L"C:\\profiles\\WebView-3");
    EXPECT_EQ(given_arguments,
              L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
              L"--autoplay-policy=no-user-gesture-required");
    EXPECT_EQ(given_language, L"zh-TW");
    EXPECT_EQ(given_version, L"") << "no fixed runtime version";
    EXPECT_EQ(environment.controller_parent, window->hwnd());
    EXPECT_EQ(view().settings.status_bar, 0);
    EXPECT_EQ(view().settings.zoom_control, 0);
    EXPECT_EQ(view().filters, std::vector<std::wstring>{L"http://corvane.localhost/*"});
    EXPECT_EQ(view().filter_context, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    EXPECT_EQ(view().navigated, std::vector<std::wstring>{L"http://corvane.localhost/login.html"});
    RECT client{};
    GetClientRect(window->hwnd(), &client);
    ASSERT_FALSE(environment.controller.bounds.empty());
    EXPECT_TRUE(EqualRect(&environment.controller.bounds.back(), &client));

    made.value().reset();
    EXPECT_EQ(view().removed, 6) << "every handler is taken back";
    EXPECT_EQ(environment.controller.closed, 1);
}

TEST_F(WebView2Backend, EveryCreationFailureReachesTheFailurePath) {
    const HRESULT no_runtime = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    const struct {
        const char* name;
        HRESULT loader_call, environment_result, controller_call, controller_result;
    } cases[] = {
        {"the loader finds no runtime", no_runtime, S_OK, S_OK, S_OK},
        {"the environment reports a failure", S_OK, E_ACCESSDENIED, S_OK, S_OK},
        {"the controller cannot be asked for", S_OK, S_OK, E_UNEXPECTED, S_OK},
        {"the controller reports a failure", S_OK, S_OK, S_OK, E_ABORT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment.controller_call = c.controller_call;
        environment.controller_result = c.controller_result;
        auto made = create(c.loader_call, c.environment_result);
        ASSERT_FALSE(made.ok());
        char code[16];
        const HRESULT expected = FAILED(c.loader_call)          ? c.loader_call
                                 : FAILED(c.environment_result) ? c.environment_result
                                 : FAILED(c.controller_call)    ? c.controller_call
                                                                : c.controller_result;
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(expected));
        EXPECT_NE(made.error().find(code), std::string::npos) << made.error();
        EXPECT_TRUE(view().navigated.empty());
    }
}

// The runtime may report from a later message: creation keeps the thread's messages flowing meanwhile.
TEST_F(WebView2Backend, CreationWaitsForALateAnswerWhilePumpingMessages) {
    static ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* pending = nullptr;
    static FakeEnvironment* answer = nullptr;
    answer = &environment;
    CreateEnvironment loader = [](PCWSTR, ICoreWebView2EnvironmentOptions*,
                                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
        done->AddRef();
        pending = done;
        SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR id, DWORD) {
            KillTimer(nullptr, id);
            pending->Invoke(S_OK, answer);
            pending->Release();
        });
        return S_OK;
    };
    const WebViewSettings settings{L"C:\\p", "en-US", "corvane://localhost/login.html"};
    auto made = create_webview2(*window, settings, recording_hooks(), loader);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(view().navigated.size(), 1u);
}

TEST_F(WebView2Backend, SchemeRequestsReachTheEndpointAndItsAnswerComesBack) {
    auto shown = std::make_shared<const std::string>("<p>start</p>");
    std::vector<IpcMsg> taken;
    endpoint = std::make_unique<LocalEndpoint>([&](IpcMsg m) { taken.push_back(std::move(m)); }, "k1",
                                               make_endpoint_open_flag(), "http://corvane.localhost", shown);
    auto made = create();
    ASSERT_TRUE(made.ok());
    using Headers = std::vector<std::pair<std::wstring, std::wstring>>;
    const Headers own{{L"Origin", L"http://corvane.localhost"}, {L"Content-Type", L"text/plain"}};
    const struct {
        const char* name;
        std::wstring method, uri;
        Headers headers;
        std::string body;
        int status;
        std::wstring reason;
        std::string response_body;
        std::size_t messages;
    } cases[] = {
        {"the start page",
         L"GET",
         L"http://corvane.localhost/login.html",
         {},
         "",
         200,
         L"OK",
         "<p>start</p>",
         0},
        {"a page message", L"POST", L"http://corvane.localhost/ipc", own, R"({"type":"ready","k":"k1"})", 204,
         L"No Content", "", 1},
        {"a message with the wrong key", L"POST", L"http://corvane.localhost/ipc", own,
         R"({"type":"ready","k":"k2"})", 404, L"Not Found", "", 1},
        {"a message from another origin", L"POST", L"http://corvane.localhost/ipc",
         Headers{{L"Origin", L"https://game.example"}}, R"({"type":"ready","k":"k1"})", 404, L"Not Found", "",
         1},
        {"a same-origin message without an origin",
         L"POST",
         L"http://corvane.localhost/ipc",
         {},
         R"({"type":"login","k":"k1"})",
         204,
         L"No Content",
         "",
         2},
        {"a message by GET", L"GET", L"http://corvane.localhost/ipc", own, "", 404, L"Not Found", "", 2},
        {"a body over the limit", L"POST", L"http://corvane.localhost/ipc", own,
         std::string(MAX_IPC_BODY + 1, ' '), 404, L"Not Found", "", 2},
        {"another path", L"GET", L"http://corvane.localhost/other", {}, "", 404, L"Not Found", "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request(c.method, c.uri, c.headers, c.body);
        ResourceArgs args(request);
        fire(view().on_WebResourceRequested, args);
        ASSERT_NE(args.response, nullptr);
        EXPECT_EQ(args.response->status, c.status);
        EXPECT_EQ(args.response->reason, c.reason);
        EXPECT_EQ(args.response->headers,
                  L"Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store");
        EXPECT_EQ(args.response->body, c.response_body);
        EXPECT_EQ(taken.size(), c.messages);
    }
    EXPECT_EQ(taken.at(0).type, "ready");
    EXPECT_EQ(taken.at(1).type, "login");
}

TEST_F(WebView2Backend, NavigationsAndLoadsReachTheRuleAndTheObserver) {
    auto made = create();
    ASSERT_TRUE(made.ok());
    loads.clear();

    NavigationStartingArgs outside(L"https://forum.example/thread");
    fire(view().on_NavigationStarting, outside);
    EXPECT_TRUE(outside.cancel) << "a refused navigation is cancelled";
    NavigationCompletedArgs cancelled(FALSE);
    fire(view().on_NavigationCompleted, cancelled);
    EXPECT_TRUE(loads.empty()) << "a refused navigation never started for the core";

    NavigationStartingArgs game(L"https://game.example/");
    fire(view().on_NavigationStarting, game);
    EXPECT_FALSE(game.cancel);
    view().source = L"https://game.example/";
    ContentLoadingArgs content;
    fire(view().on_ContentLoading, content);
    NavigationCompletedArgs finished(TRUE);
    fire(view().on_NavigationCompleted, finished);
    EXPECT_EQ(loads, (std::vector<PageLoad>{{LoadEvent::Started, "https://game.example/"},
                                            {LoadEvent::Committed, "https://game.example/"},
                                            {LoadEvent::Finished, "https://game.example/"}}));
    EXPECT_TRUE(kept.empty());

    // A load that fails before any content: the core rules on it; one that fails later only ends as Failed.
    loads.clear();
    NavigationStartingArgs unreachable(L"https://game.example/down");
    fire(view().on_NavigationStarting, unreachable);
    view().source = L"https://game.example/down";
    NavigationCompletedArgs failed(FALSE);
    fire(view().on_NavigationCompleted, failed);
    EXPECT_EQ(kept, std::vector<std::string>{"https://game.example/down"});
    fire(view().on_NavigationStarting, game);
    view().source = L"https://game.example/";
    fire(view().on_ContentLoading, content);
    fire(view().on_NavigationCompleted, failed);
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_EQ(loads, (std::vector<PageLoad>{{LoadEvent::Started, "https://game.example/down"},
                                            {LoadEvent::Failed, "https://game.example/down"},
                                            {LoadEvent::Started, "https://game.example/"},
                                            {LoadEvent::Committed, "https://game.example/"},
                                            {LoadEvent::Failed, "https://game.example/"}}));
    EXPECT_EQ(asked, (std::vector<std::string>{"https://forum.example/thread", "https://game.example/",
                                               "https://game.example/down", "https://game.example/"}));
}

TEST_F(WebView2Backend, NewWindowsAreHandledWithoutAWindowAndTitlesArePassedOn) {
    auto made = create();
    ASSERT_TRUE(made.ok());
    NewWindowArgs popup(L"https://wiki.example/page");
    fire(view().on_NewWindowRequested, popup);
    EXPECT_TRUE(popup.handled);
    EXPECT_EQ(popup.new_windows, 0);
    EXPECT_EQ(new_windows, std::vector<std::string>{"https://wiki.example/page"});

    for (const wchar_t* title : {L"Harbor Watch", L"\u2605 Storm warning", L"\u2605 Storm warning"}) {
        view().title = title;
        fire(view().on_DocumentTitleChanged, *static_cast<IUnknown*>(&view()));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Harbor Watch", "\xE2\x98\x85 Storm warning",
                                                "\xE2\x98\x85 Storm warning"}));
}

TEST_F(WebView2Backend, ScriptsAddressesAndBoundsGoToTheRuntime) {
    auto made = create();
    ASSERT_TRUE(made.ok());
    WebView& web_view = *made.value();
    web_view.run_script("window.__cvLang=\"zh\";");
    EXPECT_EQ(view().scripts, std::vector<std::wstring>{L"window.__cvLang=\"zh\";"});
    EXPECT_EQ(view().script_handlers, 0) << "no completion is waited for";
    web_view.navigate("https://game.example/");
    web_view.navigate("corvane://localhost/login.html");
    EXPECT_EQ(view().navigated.back(), L"http://corvane.localhost/login.html");
    EXPECT_EQ(view().navigated.at(1), L"https://game.example/");
    view().source = L"https://game.example/x";
    EXPECT_EQ(web_view.current_url(), "https://game.example/x");

    // The controller follows every change of the client area.
    SetWindowPos(window->hwnd(), nullptr, 0, 0, 900, 700, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client{};
    GetClientRect(window->hwnd(), &client);
    EXPECT_TRUE(EqualRect(&environment.controller.bounds.back(), &client));
    EXPECT_LT(client.right, 1000);
}

}  // namespace
}  // namespace corvane::platform::win32
