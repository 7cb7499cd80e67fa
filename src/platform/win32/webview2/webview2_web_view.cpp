#include "platform/win32/webview2/webview2_web_view.h"

#include <shlwapi.h>
#include <wrl/client.h>

#include <cstdio>
#include <optional>

#include "base/url.h"
#include "platform/win32/webview2/com_callback.h"
#include "platform/win32/win32_text.h"

namespace corvane::platform::win32 {
namespace {

using Microsoft::WRL::ComPtr;

CORVANE_COM_HANDLER(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                    (HRESULT result, ICoreWebView2Environment* environment), (result, environment))
CORVANE_COM_HANDLER(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                    (HRESULT result, ICoreWebView2Controller* controller), (result, controller))
CORVANE_COM_HANDLER(ICoreWebView2NavigationStartingEventHandler,
                    (ICoreWebView2 * sender, ICoreWebView2NavigationStartingEventArgs* args), (sender, args))
CORVANE_COM_HANDLER(ICoreWebView2ContentLoadingEventHandler,
                    (ICoreWebView2 * sender, ICoreWebView2ContentLoadingEventArgs* args), (sender, args))
CORVANE_COM_HANDLER(ICoreWebView2NavigationCompletedEventHandler,
                    (ICoreWebView2 * sender, ICoreWebView2NavigationCompletedEventArgs* args), (sender, args))
CORVANE_COM_HANDLER(ICoreWebView2NewWindowRequestedEventHandler,
                    (ICoreWebView2 * sender, ICoreWebView2NewWindowRequestedEventArgs* args), (sender, args))
CORVANE_COM_HANDLER(ICoreWebView2DocumentTitleChangedEventHandler, (ICoreWebView2 * sender, IUnknown* args),
                    (sender, args))
CORVANE_COM_HANDLER(ICoreWebView2WebResourceRequestedEventHandler,
                    (ICoreWebView2 * sender, ICoreWebView2WebResourceRequestedEventArgs* args),
                    (sender, args))

template <template <class> class Handler, class Fn>
ComPtr<Handler<Fn>> make_handler(Fn fn) {
    ComPtr<Handler<Fn>> handler;
    handler.Attach(new Handler<Fn>(std::move(fn)));
    return handler;
}

constexpr std::string_view CORVANE_PREFIX = "corvane://localhost";

std::string hresult_text(const char* what, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    std::string text = std::string(what) + " failed (" + code + ")";
    wchar_t* msg = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
    if (n != 0 && msg != nullptr) {
        std::wstring_view m(msg, n);
        while (!m.empty() && (m.back() == L'\n' || m.back() == L'\r' || m.back() == L' ')) m.remove_suffix(1);
        text += ": " + narrow(m);
    }
    LocalFree(msg);
    return text;
}

// Dispatches the thread's window messages until `done`; false when the message loop was told to quit
// (the quit is passed on) or broke.
bool pump_until(const bool& done) {
    MSG msg;
    while (!done) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == -1) return false;
        if (got == 0) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return false;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

const wchar_t* reason_phrase(int status) {
    switch (status) {
        case 200:
            return L"OK";
        case 204:
            return L"No Content";
        case 404:
            return L"Not Found";
        default:
            return L"";
    }
}

// At most `limit` bytes of the stream; nullopt when there are more or it cannot be read.
std::optional<std::string> read_at_most(IStream* stream, std::size_t limit) {
    std::string out;
    char chunk[16384];
    for (;;) {
        ULONG got = 0;
        const HRESULT hr = stream->Read(chunk, sizeof chunk, &got);
        if (FAILED(hr)) return std::nullopt;
        out.append(chunk, got);
        if (out.size() > limit) return std::nullopt;
        if (hr == S_FALSE || got == 0) return out;
    }
}

class EnvironmentOptions final : public ComObject<EnvironmentOptions, ICoreWebView2EnvironmentOptions,
                                                  IID_ICoreWebView2EnvironmentOptions> {
public:
    explicit EnvironmentOptions(std::wstring_view language)
        : m_arguments(BROWSER_ARGUMENTS), m_language(language) {}

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return get(m_arguments, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        return put(m_arguments, value);
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return get(m_language, value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return put(m_language, value); }
    // No fixed runtime version: whatever runtime is installed.
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return get(m_target_version, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
        return put(m_target_version, value);
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (allow == nullptr) return E_POINTER;
        *allow = m_single_sign_on;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
        m_single_sign_on = allow;
        return S_OK;
    }

private:
    static HRESULT get(const std::wstring& from, LPWSTR* value) {
        if (value == nullptr) return E_POINTER;
        *value = co_string(from);
        return *value != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT put(std::wstring& to, LPCWSTR value) {
        to = value != nullptr ? value : L"";
        return S_OK;
    }

    std::wstring m_arguments;
    std::wstring m_language;
    std::wstring m_target_version;
    BOOL m_single_sign_on = FALSE;
};

class WebView2WebView final : public WebView {
public:
    WebView2WebView(Win32Window& window, ComPtr<ICoreWebView2Environment> environment,
                    ComPtr<ICoreWebView2Controller> controller, ComPtr<ICoreWebView2> view,
                    WebViewHooks hooks)
        : m_window(window),
          m_environment(std::move(environment)),
          m_controller(std::move(controller)),
          m_view(std::move(view)),
          m_hooks(std::move(hooks)) {}

    ~WebView2WebView() override {
        m_window.set_on_resize(nullptr);
        m_view->remove_NavigationStarting(m_tokens[0]);
        m_view->remove_ContentLoading(m_tokens[1]);
        m_view->remove_NavigationCompleted(m_tokens[2]);
        m_view->remove_NewWindowRequested(m_tokens[3]);
        m_view->remove_DocumentTitleChanged(m_tokens[4]);
        m_view->remove_WebResourceRequested(m_tokens[5]);
        m_controller->Close();
    }
    WebView2WebView(const WebView2WebView&) = delete;
    WebView2WebView& operator=(const WebView2WebView&) = delete;

    // Settings, hooks and bounds; then the first address.
    void start(std::string_view first_url) {
        ComPtr<ICoreWebView2Settings> settings;
        if (SUCCEEDED(m_view->get_Settings(&settings)) && settings) {
            settings->put_IsStatusBarEnabled(FALSE);
            settings->put_IsZoomControlEnabled(FALSE);  // Ctrl + wheel and Ctrl + plus/minus
        }
        const std::wstring filter = widen(SCHEME_ORIGIN) + L"/*";
        m_view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        m_view->add_WebResourceRequested(
            make_handler<ICoreWebView2WebResourceRequestedEventHandlerFn>(
                [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                    return guarded([&] { on_resource_requested(args); });
                })
                .Get(),
            &m_tokens[5]);
        m_view->add_NavigationStarting(
            make_handler<ICoreWebView2NavigationStartingEventHandlerFn>(
                [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                    return guarded([&] { on_navigation_starting(args); });
                })
                .Get(),
            &m_tokens[0]);
        m_view->add_ContentLoading(make_handler<ICoreWebView2ContentLoadingEventHandlerFn>(
                                       [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                                           return guarded([&] { on_content_loading(); });
                                       })
                                       .Get(),
                                   &m_tokens[1]);
        m_view->add_NavigationCompleted(
            make_handler<ICoreWebView2NavigationCompletedEventHandlerFn>(
                [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                    return guarded([&] { on_navigation_completed(args); });
                })
                .Get(),
            &m_tokens[2]);
        m_view->add_NewWindowRequested(
            make_handler<ICoreWebView2NewWindowRequestedEventHandlerFn>(
                [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                    return guarded([&] { on_new_window_requested(args); });
                })
                .Get(),
            &m_tokens[3]);
        m_view->add_DocumentTitleChanged(
            make_handler<ICoreWebView2DocumentTitleChangedEventHandlerFn>([this](ICoreWebView2*, IUnknown*) {
                return guarded([&] { on_title_changed(); });
            }).Get(),
            &m_tokens[4]);
        m_window.set_on_resize([this] { fit_client_area(); });
        fit_client_area();
        navigate(first_url);
    }

    void run_script(std::string_view script) override {
        m_view->ExecuteScript(widen(script).c_str(), nullptr);  // no completion wait
    }
    void navigate(std::string_view url) override { m_view->Navigate(widen(runtime_address(url)).c_str()); }
    std::string current_url() override {
        LPWSTR source = nullptr;
        if (FAILED(m_view->get_Source(&source))) return {};
        return take_co_string(source);
    }
    void reload() override { m_view->Reload(); }

private:
    // A hook that throws must not unwind into the runtime.
    template <class F>
    static HRESULT guarded(F&& f) {
        try {
            f();
        } catch (...) {
        }
        return S_OK;
    }

    void fit_client_area() {
        RECT client{};
        GetClientRect(m_window.hwnd(), &client);
        m_controller->put_Bounds(client);
    }

    void on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        if (FAILED(args->get_Request(&request)) || !request) return;
        EndpointRequest in;
        LPWSTR text = nullptr;
        if (SUCCEEDED(request->get_Uri(&text))) in.uri = take_co_string(text);
        text = nullptr;
        if (SUCCEEDED(request->get_Method(&text))) in.method = take_co_string(text);
        ComPtr<ICoreWebView2HttpRequestHeaders> headers;
        ComPtr<ICoreWebView2HttpHeadersCollectionIterator> it;
        if (SUCCEEDED(request->get_Headers(&headers)) && headers && SUCCEEDED(headers->GetIterator(&it)) &&
            it) {
            BOOL has = FALSE;
            while (SUCCEEDED(it->get_HasCurrentHeader(&has)) && has) {
                LPWSTR name = nullptr;
                LPWSTR value = nullptr;
                if (SUCCEEDED(it->GetCurrentHeader(&name, &value)))
                    in.headers.emplace_back(take_co_string(name), take_co_string(value));
                BOOL next = FALSE;
                if (FAILED(it->MoveNext(&next)) || !next) break;
            }
        }
        // Read only if the endpoint wants it, and never past its limit.
        ComPtr<IStream> content;
        if (SUCCEEDED(request->get_Content(&content)) && content)
            in.read_body = [content](std::size_t limit) { return read_at_most(content.Get(), limit); };

        EndpointResponse answer;  // 404, empty
        try {
            if (m_hooks.scheme_request) answer = m_hooks.scheme_request(in);
        } catch (...) {
            answer = EndpointResponse{};
        }
        ComPtr<IStream> body;
        body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                      static_cast<UINT>(answer.body.size())));
        const std::wstring response_headers = L"Content-Type: " + widen(ENDPOINT_CONTENT_TYPE) +
                                              L"\r\nCache-Control: " + widen(ENDPOINT_CACHE_CONTROL);
        ComPtr<ICoreWebView2WebResourceResponse> response;
        if (body && SUCCEEDED(m_environment->CreateWebResourceResponse(body.Get(), answer.status,
                                                                       reason_phrase(answer.status),
                                                                       response_headers.c_str(), &response)))
            args->put_Response(response.Get());
    }

    // Main-frame navigations only (frames have events of their own), redirects included.
    void on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        if (FAILED(args->get_Uri(&uri))) return;
        const std::string url = take_co_string(uri);
        BOOL user = FALSE;
        if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
        const UserGesture gesture = user ? UserGesture::Yes : UserGesture::No;
        if (m_hooks.allow_navigation && !m_hooks.allow_navigation(url, gesture)) {
            args->put_Cancel(TRUE);
            return;
        }
        m_navigating = true;
        m_committed = false;
        m_gesture = gesture;
        if (m_hooks.on_page_load) m_hooks.on_page_load(LoadEvent::Started, url);
    }

    void on_content_loading() {
        m_committed = true;
        if (m_hooks.on_page_load) m_hooks.on_page_load(LoadEvent::Committed, current_url());
    }

    void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
        // The end of a navigation the rule refused was never started for the core.
        if (!std::exchange(m_navigating, false)) return;
        BOOL success = FALSE;
        if (FAILED(args->get_IsSuccess(&success))) success = FALSE;
        const std::string url = current_url();
        // Before anything was shown the core rules on the failed address (what WebView2 shows then is its
        // own: it offers no way to keep the earlier page).
        if (!success && !m_committed && m_hooks.keep_page_after_failure)
            (void)m_hooks.keep_page_after_failure(url, m_gesture);
        m_committed = true;
        if (m_hooks.on_page_load)
            m_hooks.on_page_load(success ? LoadEvent::Finished : LoadEvent::Failed, url);
    }

    void on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args) {
        // Handled without a new web view: no window, ever.
        args->put_Handled(TRUE);
        BOOL user = FALSE;
        if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
        LPWSTR uri = nullptr;
        if (SUCCEEDED(args->get_Uri(&uri)) && m_hooks.on_new_window)
            m_hooks.on_new_window(take_co_string(uri), user ? UserGesture::Yes : UserGesture::No);
    }

    void on_title_changed() {
        LPWSTR title = nullptr;
        if (SUCCEEDED(m_view->get_DocumentTitle(&title)) && m_hooks.on_title_changed)
            m_hooks.on_title_changed(take_co_string(title));
    }

    Win32Window& m_window;
    ComPtr<ICoreWebView2Environment> m_environment;
    ComPtr<ICoreWebView2Controller> m_controller;
    ComPtr<ICoreWebView2> m_view;
    WebViewHooks m_hooks;
    EventRegistrationToken m_tokens[6]{};
    bool m_navigating = false;                // a navigation the rule allowed has not completed yet
    bool m_committed = true;                  // its content started arriving
    UserGesture m_gesture = UserGesture::No;  // whether the user's input started it
};

}  // namespace

CreateEnvironment webview2_loader() {
    return [](PCWSTR folder, ICoreWebView2EnvironmentOptions* options,
              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
        return CreateCoreWebView2EnvironmentWithOptions(nullptr, folder, options, done);
    };
}

ICoreWebView2EnvironmentOptions* new_environment_options(std::wstring_view language) {
    return new EnvironmentOptions(language);
}

std::string runtime_address(std::string_view url) {
    if (starts_with(url, CORVANE_PREFIX))
        return std::string(SCHEME_ORIGIN) + std::string(url.substr(CORVANE_PREFIX.size()));
    return std::string(url);
}

Result<std::unique_ptr<WebView>, std::string> create_webview2(Win32Window& window,
                                                              const WebViewSettings& settings,
                                                              WebViewHooks hooks,
                                                              const CreateEnvironment& create) {
    // Shared with the handlers, which the runtime may still hold after a failed wait.
    struct Pending {
        bool done = false;
        HRESULT result = E_PENDING;
        ComPtr<ICoreWebView2Environment> environment;
        ComPtr<ICoreWebView2Controller> controller;
    };
    auto environment = std::make_shared<Pending>();
    ComPtr<ICoreWebView2EnvironmentOptions> options;
    options.Attach(new_environment_options(widen(settings.locale)));
    auto environment_done = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandlerFn>(
        [environment](HRESULT result, ICoreWebView2Environment* created) {
            environment->result = result;
            environment->environment = created;
            environment->done = true;
            return S_OK;
        });
    HRESULT hr = create(settings.data_dir.c_str(), options.Get(), environment_done.Get());
    if (FAILED(hr)) return Failure(hresult_text("Creating the WebView2 environment", hr));
    if (!pump_until(environment->done))
        return Failure(std::string("The message loop ended before the web view existed"));
    if (FAILED(environment->result) || !environment->environment)
        return Failure(hresult_text("Creating the WebView2 environment", environment->result));

    auto controller = std::make_shared<Pending>();
    auto controller_done = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandlerFn>(
        [controller](HRESULT result, ICoreWebView2Controller* created) {
            controller->result = result;
            controller->controller = created;
            controller->done = true;
            return S_OK;
        });
    hr = environment->environment->CreateCoreWebView2Controller(window.hwnd(), controller_done.Get());
    if (FAILED(hr)) return Failure(hresult_text("Creating the WebView2 controller", hr));
    if (!pump_until(controller->done))
        return Failure(std::string("The message loop ended before the web view existed"));
    if (FAILED(controller->result) || !controller->controller)
        return Failure(hresult_text("Creating the WebView2 controller", controller->result));
    ComPtr<ICoreWebView2> view;
    hr = controller->controller->get_CoreWebView2(&view);
    if (FAILED(hr) || !view)
        return Failure(hresult_text("Getting the WebView2 web view", FAILED(hr) ? hr : E_POINTER));

    auto web_view = std::make_unique<WebView2WebView>(
        window, environment->environment, controller->controller, std::move(view), std::move(hooks));
    web_view->start(settings.first_url);
    return std::unique_ptr<WebView>(std::move(web_view));
}

}  // namespace corvane::platform::win32
