// The Linux launcher: the portable start-up over GTK 3 + WebKitGTK 4.1 and the Linux Os.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "platform/linux/shell/gtk_backend.h"
#include "platform/linux/shell/linux_os.h"
#include "service/service_client.h"
#include "session/app_folder.h"
#include "shell/session_factory.h"
#include "shell/startup.h"

#ifdef CORVANE_BENCH_REPORT
#include "bench_report.h"
#endif

int main() {
    // The window class and the .desktop entry's StartupWMClass come from this name.
    g_set_prgname("corvane");
    corvane::service_init();

    // The keyring's key-creation lock goes in the product folder that start-up makes.
    static corvane::platform::LinuxOs os(
        [] { return corvane::app_data_dir(os, corvane::platform::Root::Local); });
    static corvane::platform::GtkUiBackend gtk;
#ifdef CORVANE_BENCH_REPORT
    corvane::bench::count_loop_turns();
    static corvane::bench::ReportingUi ui(gtk);
#else
    corvane::platform::UiBackend& ui = gtk;
#endif
    // Worker threads use the configuration (and the Os as their random source) for the whole run.
    static const corvane::ServiceConfig config = corvane::default_service_config(os);
    auto service = [](corvane::ServiceRequest request) {
        return corvane::call_service(std::move(request), config);
    };

    int status = corvane::run_launcher(os, ui, corvane::session_controller_factory(service), std::cerr);
    // Detached workers may still be in a request: end here, without running destructors under them.
    std::fflush(nullptr);
    ::_exit(status);
}
