// The baseline of the start-up benchmark: a bare WebKitGTK 4.1 window of the launcher's size that loads
// the same start page from memory, and reports the moment the load finished as the launcher's bench build
// does. It has no slot, no scheme handler, no keyring, no controller; it only shows the page's sign-in view
// as the launcher's controller does at a first start, the keyboard focus in the e-mail field.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "page/local_endpoint.h"

namespace {

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer reported) {
    auto* done = static_cast<bool*>(reported);
    if (event != WEBKIT_LOAD_FINISHED || *done) return;
    *done = true;
    webkit_web_view_evaluate_javascript(view, "window.cvLogin('', '', '')", -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "corvane-bench: start page loaded at %lld.%09ld\n",
                 static_cast<long long>(now.tv_sec), now.tv_nsec);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    gtk_main_quit();
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    gtk_window_set_title(GTK_WINDOW(window), "Corvane");
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    static bool reported = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &reported);
    std::string page = corvane::build_served_page(std::string(48, '0'));
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "corvane://localhost/login.html");
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}
