// The baseline of the endurance benchmark: a bare WebKitGTK 4.1 window of the launcher's size that loads the
// game site and does what a window must do for it as the launcher does: its title follows the page's, a ★
// in the page title asks for attention when the window is not in front, the site's certificate is taken,
// and an outside page the user clicks goes to the default browser instead of the window. It has no start
// page, no scheme handler, no keyring, no controller, no tools. It reports on standard error as the
// launcher's bench build does: the first finished load, then its loop turns, titles and loads.
//   bench_endurance_bare URL CERTIFICATE_PEM
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "loop_count.h"

namespace {

GtkWidget* window = nullptr;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) corvane::bench::count_finished_load();
}

void on_title(GObject* view, GParamSpec*, gpointer) {
    ++corvane::bench::counts.titles;
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    std::string text = std::string("Corvane \u2014 ") + (title ? title : "");
    gtk_window_set_title(GTK_WINDOW(window), text.c_str());
    if (title && std::strstr(title, "\u2605") && !gtk_window_is_active(GTK_WINDOW(window)))
        gtk_window_set_urgency_hint(GTK_WINDOW(window), TRUE);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
    gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
    return FALSE;
}

bool is_game_page(const char* uri) {
    return g_str_has_prefix(uri, "https://localhost/") || std::strcmp(uri, "https://localhost") == 0;
}

// Outside pages the user asked for go to the browser, never into the window; the game site's own stay.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_game_page(uri)) return FALSE;
    if (uri && g_str_has_prefix(uri, "https://") && webkit_navigation_action_is_user_gesture(action))
        g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    gtk_main_quit();
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL CERTIFICATE_PEM\n", argv[0]);
        return 2;
    }
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(argv[2], &error);
    if (!certificate) {
        std::fprintf(stderr, "cannot read %s: %s\n", argv[2], error->message);
        return 2;
    }
    corvane::bench::count_loop_turns();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    gtk_window_set_title(GTK_WINDOW(window), "Corvane");
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    WebKitWebContext* context = webkit_web_context_new();
    // The launcher takes the throwaway CA's certificate for the host after checking it; here it is given.
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, "localhost");
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) {
                         return static_cast<GtkWidget*>(nullptr);
                     }),
                     nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}
