#include "platform/linux/shell/gtk_backend.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>

#include "platform/linux/shell/gtk_internal.h"

namespace corvane::platform {

namespace {

constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 820;
constexpr int WINDOW_MIN_WIDTH = 480;
constexpr int WINDOW_MIN_HEIGHT = 360;

// Every post wakes the loop through one idle source at one priority: events keep their order because the
// queue is drained in order, and a burst of posts costs one wake-up.
struct WakeState {
    std::atomic<bool> pending{false};
    GtkUiBackend::Impl* owner = nullptr;  // read and written on the UI thread only
};

}  // namespace

struct GtkUiBackend::Impl {
    GtkUiBackend* self = nullptr;
    std::shared_ptr<WakeState> wake = std::make_shared<WakeState>();
    std::shared_ptr<EventQueue> queue;
    std::function<void(LoopEvent, ControlFlow&)> handler;
    GMainLoop* loop = nullptr;
    guint timer = 0;
    ControlFlow flow;
    bool delivering = false;
    bool close_pending = false;  // a close request that came before the loop ran

    static gboolean on_wake(gpointer data);
    static gboolean on_timer(gpointer data);
    void drain();
    void handle(LoopEvent event);
    void rearm();
};

gboolean GtkUiBackend::Impl::on_wake(gpointer data) {
    auto* state = static_cast<std::shared_ptr<WakeState>*>(data);
    (*state)->pending.store(false);
    if ((*state)->owner) (*state)->owner->drain();
    return G_SOURCE_REMOVE;
}

gboolean GtkUiBackend::Impl::on_timer(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->timer = 0;
    impl->handle(WakeUp{});
    return G_SOURCE_REMOVE;
}

void GtkUiBackend::Impl::drain() {
    if (!handler) return;  // the loop is not running yet: run() drains what came before
    while (!flow.exiting()) {
        auto event = queue->pop();
        if (!event) break;
        handle(std::move(*event));
    }
}

void GtkUiBackend::Impl::handle(LoopEvent event) {
    if (!handler || flow.exiting()) return;
    // A handler that spins a nested main loop must not see a second event before it returns.
    if (delivering) {
        if (auto* app = std::get_if<AppEvent>(&event)) queue->post(std::move(*app));
        return;
    }
    delivering = true;
    try {
        handler(std::move(event), flow);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane: event handler failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "corvane: event handler failed\n");
    }
    delivering = false;
    if (flow.exiting()) {
        if (loop) g_main_loop_quit(loop);
        return;
    }
    rearm();
}

// The controller's deadline is re-armed after every event, so a turn never waits longer than it asked.
void GtkUiBackend::Impl::rearm() {
    if (timer) g_source_remove(timer);
    timer = 0;
    if (flow.deadline == Clock::time_point{}) return;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(flow.deadline - Clock::now()).count();
    if (left < 0) left = 0;
    timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(left), &Impl::on_timer, this, nullptr);
}

GtkUiBackend::GtkUiBackend() : m_impl(std::make_unique<Impl>()) {
    m_impl->self = this;
    m_impl->wake->owner = m_impl.get();
}

GtkUiBackend::~GtkUiBackend() {
    m_impl->wake->owner = nullptr;
    if (m_impl->queue) m_impl->queue->close();
    if (m_impl->timer) g_source_remove(m_impl->timer);
    if (m_impl->loop) g_main_loop_unref(m_impl->loop);
}

EventLoopProxy GtkUiBackend::create_event_loop() {
    std::weak_ptr<WakeState> weak = m_impl->wake;
    m_impl->queue = std::make_shared<EventQueue>([weak] {
        auto state = weak.lock();
        if (!state || state->pending.exchange(true)) return;
        // g_idle_add_full is safe from any thread and wakes the default context.
        g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::on_wake, new std::shared_ptr<WakeState>(state),
                        [](gpointer p) { delete static_cast<std::shared_ptr<WakeState>*>(p); });
    });
    return EventLoopProxy(m_impl->queue);
}

Result<Unit, std::string> ensure_gtk() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        GError* error = nullptr;
        if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
            failure = error ? error->message : "cannot open display";
            if (failure.empty()) failure = "cannot open display";
            g_clear_error(&error);
        }
    });
    if (!failure.empty()) return Failure(failure);
    return Unit{};
}

Result<std::unique_ptr<Window>, std::string> GtkUiBackend::create_window(std::string_view title) {
    if (auto ok = ensure_gtk(); !ok) return Failure(ok.error());
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!widget) return Failure(std::string("gtk_window_new failed"));
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, std::string(title).c_str());
    gtk_window_set_default_size(window, WINDOW_WIDTH, WINDOW_HEIGHT);
    GdkGeometry geometry{};
    geometry.min_width = WINDOW_MIN_WIDTH;
    geometry.min_height = WINDOW_MIN_HEIGHT;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, TRUE);
    // The installed icon; the window class comes from the program name ("corvane", set in main) and ties the
    // window to the .desktop entry.
    gtk_window_set_icon_name(window, "corvane");
    Impl* impl = m_impl.get();
    auto main_window = std::make_unique<linux_shell::GtkMainWindow>(widget, [impl] {
        if (impl->handler) impl->handle(CloseRequested{});
        else impl->close_pending = true;
    });
    gtk_widget_show(widget);
    gtk_window_present(window);
    return std::unique_ptr<Window>(std::move(main_window));
}

Result<std::unique_ptr<WebView>, std::string> GtkUiBackend::create_web_view(Window& window,
                                                                           const WebViewSettings& settings,
                                                                           WebViewHooks hooks) {
    auto* gtk_window = dynamic_cast<linux_shell::GtkMainWindow*>(&window);
    if (!gtk_window) return Failure(std::string("not a GTK window"));
    return linux_shell::make_web_view(*gtk_window, settings, std::move(hooks));
}

void GtkUiBackend::deliver(LoopEvent event) { m_impl->handle(std::move(event)); }

int GtkUiBackend::run(std::function<void(LoopEvent, ControlFlow&)> handler) {
    Impl& impl = *m_impl;
    if (!impl.queue) create_event_loop();
    impl.handler = std::move(handler);
    impl.loop = g_main_loop_new(nullptr, FALSE);
    // The first turn: the handler arms its deadline, and anything posted during start-up is handed over.
    impl.handle(WakeUp{});
    if (impl.close_pending) impl.handle(CloseRequested{});
    impl.drain();
    if (!impl.flow.exiting()) g_main_loop_run(impl.loop);
    impl.queue->close();
    if (impl.timer) g_source_remove(impl.timer);
    impl.timer = 0;
    impl.handler = nullptr;
    return impl.flow.exit_status;
}

namespace linux_shell {

GtkMainWindow::GtkMainWindow(GtkWidget* window, std::function<void()> on_close_request)
    : m_window(window), m_on_close_request(std::move(on_close_request)) {
    g_signal_connect(m_window, "delete-event", G_CALLBACK(&GtkMainWindow::on_delete), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(&GtkMainWindow::on_state), this);
    g_signal_connect(m_window, "notify::is-active", G_CALLBACK(&GtkMainWindow::on_active), this);
}

GtkMainWindow::~GtkMainWindow() {
    g_signal_handlers_disconnect_by_data(m_window, this);
    gtk_widget_destroy(m_window);
}

void GtkMainWindow::set_title(std::string_view title) {
    gtk_window_set_title(GTK_WINDOW(m_window), std::string(title).c_str());
}

bool GtkMainWindow::is_active() { return gtk_window_is_active(GTK_WINDOW(m_window)); }

// The window manager keeps the focused bit while the window is minimised, so only the iconified state
// tells that the user cannot see it.
bool GtkMainWindow::is_minimised() { return m_iconified; }

void GtkMainWindow::request_attention() {
    if (is_active() && !is_minimised()) return;
    gtk_window_set_urgency_hint(GTK_WINDOW(m_window), TRUE);
}

// GTK 3 leaves the urgency hint set until told otherwise; the user has seen the window once it is active
// and not minimised.
void GtkMainWindow::clear_attention_if_seen() {
    if (is_active() && !is_minimised() && gtk_window_get_urgency_hint(GTK_WINDOW(m_window)))
        gtk_window_set_urgency_hint(GTK_WINDOW(m_window), FALSE);
}

gboolean GtkMainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<GtkMainWindow*>(self);
    if (window->m_on_close_request) window->m_on_close_request();
    return TRUE;  // the controller decides; GTK must not destroy the window by itself
}

gboolean GtkMainWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* window = static_cast<GtkMainWindow*>(self);
    window->m_iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    window->clear_attention_if_seen();
    return FALSE;
}

void GtkMainWindow::on_active(GObject*, GParamSpec*, gpointer self) {
    static_cast<GtkMainWindow*>(self)->clear_attention_if_seen();
}

}  // namespace linux_shell

}  // namespace corvane::platform
