#include "shell/startup.h"

#include <filesystem>
#include <ostream>
#include <system_error>

#include "base/lang.h"
#include "corvane/build_config.h"
#include "page/web_page.h"
#include "shell/app_dirs.h"
#include "shell/loop_driver.h"

namespace corvane {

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
    WebPage page(WebPageParts{proxy.page_poster(), std::move(*key), std::string(ui.page_origin()),
                              BrowserGate(browser_opener(os), &Clock::now,
                                          [&err](std::string_view line) { err << line << std::endl; })});

    platform::WebViewSettings settings{
        slot.webview_dir, os.ui_locale_name(), std::string(START_URL),
        build::DEVELOPER_TOOLS ? platform::DeveloperTools::On : platform::DeveloperTools::Off};
    auto web_view = ui.create_web_view(**window, settings, page.hooks());
    if (!web_view) {
        // The cause, for whoever reads the output; the user gets the platform's message.
        err << "cannot create web view: " << web_view.error() << std::endl;
        const platform::WebViewUnavailable unavailable = ui.web_view_unavailable();
        os.show_fatal_message(pick_text(unavailable.message));
        if (!unavailable.download_url.empty())
            os.open_in_browser(unavailable.download_url);  // failure ignored
        return 0;
    }

    page.show_in(**web_view);
    LauncherContext context{os, **window, page, proxy.clone(), title};
    LoopHandler handler = make_controller(context);
    return loop.run(std::move(handler), err);
}

}  // namespace corvane
