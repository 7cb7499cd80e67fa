#include "shell/startup.h"

#include <filesystem>
#include <ostream>
#include <system_error>

#include "base/lang.h"
#include "corvane/build_config.h"
#include "page/local_endpoint.h"
#include "page/navigation.h"
#include "shell/app_dirs.h"
#include "shell/loop_driver.h"

namespace corvane {

namespace {

platform::WebViewHooks make_hooks(std::shared_ptr<const LocalEndpoint> endpoint,
                                  std::shared_ptr<NavigationRules> rules, EventLoopProxy proxy) {
    platform::WebViewHooks hooks;
    hooks.scheme_request = [endpoint](const EndpointRequest& request) { return endpoint->handle(request); };
    hooks.allow_navigation = [rules](std::string_view url, UserGesture gesture) {
        return rules->allow_navigation(url, gesture);
    };
    hooks.on_new_window = [rules](std::string_view url, UserGesture gesture) {
        rules->on_new_window(url, gesture);
    };
    hooks.on_page_load = [rules](LoadEvent event, std::string_view url) { rules->on_page_load(event, url); };
    hooks.keep_page_after_failure = [rules](std::string_view url, UserGesture gesture) {
        return rules->keep_page_after_failure(url, gesture);
    };
    hooks.on_title_changed = [proxy](std::string title) {
        proxy.post(TitleChanged{std::move(title)});  // a closed loop drops it
    };
    hooks.on_process_gone = [proxy](platform::WebProcessGone which) {
        (void)proxy.post(WebProcessEnded{which});  // acted on by the controller, on the loop
    };
    return hooks;
}

}  // namespace

int run_launcher(platform::Os& os, platform::UiBackend& ui, const ControllerFactory& make_controller,
                 std::ostream& err) {
    set_lang(interface_lang(os.ui_locale_name()));
    const std::filesystem::path local_root = app_data_dir(os, platform::Root::Local);
    // Held until the process ends; the OS drops the lock with it.
    InstanceSlot slot = acquire_instance_slot(os, local_root);
    const std::string title = base_title(slot.number);

    LoopDriver loop(ui);
    EventLoopProxy proxy = loop.proxy();
    auto window = ui.create_window(title, [&loop] { loop.request_close(); });
    if (!window) {
        err << "cannot create window: " << window.error() << std::endl;
        return EXIT_NO_WINDOW;
    }

    make_private_folder(slot.webview_dir);  // a failure is the web view's to meet

    std::optional<std::string> key = make_ipc_key(os);
    if (!key) {
        // Without a key the start page could not talk to us; nothing sensible can follow.
        err << "cannot generate random numbers" << std::endl;
        return 1;
    }
    auto page = std::make_shared<const std::string>(build_served_page(*key));

    EndpointOpenFlag endpoint_open = make_endpoint_open_flag();
    auto game_page_loaded = std::make_shared<GamePageLoaded>();

    // The loop may have ended by the time a message comes; it is dropped then.
    auto to_loop = [proxy = proxy.clone()](IpcMsg msg) { (void)proxy.post(PageMessage{std::move(msg)}); };
    auto endpoint = std::make_shared<const LocalEndpoint>(to_loop, std::move(*key), endpoint_open,
                                                          std::string(ui.page_origin()), page);
    auto rules = std::make_shared<NavigationRules>(
        std::string(ui.page_origin()),
        BrowserGate(browser_opener(os), &Clock::now,
                    [&err](std::string_view line) { err << line << std::endl; }),
        endpoint_open, game_page_loaded,
        [proxy = proxy.clone()] { (void)proxy.post(StartPageLoadFailed{}); });

    platform::WebViewSettings settings{
        slot.webview_dir, os.ui_locale_name(), std::string(START_URL),
        build::DEVELOPER_TOOLS ? platform::DeveloperTools::On : platform::DeveloperTools::Off};
    auto web_view = ui.create_web_view(**window, settings, make_hooks(endpoint, rules, proxy.clone()));
    if (!web_view) {
        // The cause, for whoever reads the output; the user gets the platform's message.
        err << "cannot create web view: " << web_view.error() << std::endl;
        const platform::WebViewUnavailable unavailable = ui.web_view_unavailable();
        os.show_fatal_message(pick_text(unavailable.message));
        if (!unavailable.download_url.empty())
            os.open_in_browser(unavailable.download_url);  // failure ignored
        return 0;
    }

    LauncherContext context{os, **window, **web_view, proxy.clone(), title, game_page_loaded, endpoint_open};
    LoopHandler handler = make_controller(context);
    return loop.run(std::move(handler), err);
}

}  // namespace corvane
