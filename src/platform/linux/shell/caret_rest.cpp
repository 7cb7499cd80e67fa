// Resting the caret of a WebKitGTK web view after the desktop's blink timeout.
//
// WebKit's web process follows gtk-cursor-blink and gtk-cursor-blink-time as they change (its settings
// manager watches GtkSettings), and its caret animator reads them again at every toggle, but a change never
// restarts the animator. Turning blinking off at run time therefore leaves the caret as it is at the next
// toggle: hidden half of the time, and when shown WebKit schedules a rendering update every frame from then
// on. A blink time longer than any session does better: at its next toggle the animator finds the time not
// yet up, leaves the caret as it is and sets no further timer. So the long blink time is installed while the
// caret is shown, which a probe tells; a second probe, which the web process takes after the new blink time,
// confirms that the caret was still shown then, and otherwise the blink time is given back before the
// next toggle.
#include "platform/linux/shell/caret_rest.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace corvane::platform::linux_shell {

namespace {

constexpr const char* BLINK = "gtk-cursor-blink";
constexpr const char* BLINK_TIME = "gtk-cursor-blink-time";
constexpr const char* BLINK_TIMEOUT = "gtk-cursor-blink-timeout";
// The longest blink cycle GtkSettings accepts, in milliseconds: about 25 days.
constexpr int HOLDING_BLINK_TIME = G_MAXINT;
// A page that keeps changing, or a caret out of view, never gives a clear probe: after this many the caret
// is left blinking until the next input.
constexpr int PROBES_PER_REST = 6;
// A caret is a thin upright bar; wider than this (device pixels), the difference is something else.
constexpr int CARET_MAX_WIDTH = 8;

GtkSettings* settings() { return gtk_settings_get_default(); }

int int_setting(const char* name) {
    int value = 0;
    g_object_get(settings(), name, &value, nullptr);
    return value;
}

bool desktop_blinks() {
    gboolean blink = TRUE;
    g_object_get(settings(), BLINK, &blink, nullptr);
    return blink;
}

bool is_comparable_image(cairo_surface_t* surface) {
    if (!surface || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return false;
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    return format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24;
}

}  // namespace

CaretSeen compare_caret_snapshots(cairo_surface_t* without_caret, cairo_surface_t* as_is) {
    if (!is_comparable_image(without_caret) || !is_comparable_image(as_is)) return CaretSeen::Unclear;
    const int width = cairo_image_surface_get_width(as_is);
    const int height = cairo_image_surface_get_height(as_is);
    const int stride = cairo_image_surface_get_stride(as_is);
    if (cairo_image_surface_get_width(without_caret) != width ||
        cairo_image_surface_get_height(without_caret) != height ||
        cairo_image_surface_get_stride(without_caret) != stride ||
        cairo_image_surface_get_format(without_caret) != cairo_image_surface_get_format(as_is))
        return CaretSeen::Unclear;
    // RGB24 leaves the top byte of each pixel undefined.
    const std::uint32_t mask =
        cairo_image_surface_get_format(as_is) == CAIRO_FORMAT_RGB24 ? 0x00ffffffu : 0xffffffffu;
    cairo_surface_flush(without_caret);
    cairo_surface_flush(as_is);
    const unsigned char* data_a = cairo_image_surface_get_data(without_caret);
    const unsigned char* data_b = cairo_image_surface_get_data(as_is);
    int left = width, right = -1, top = height, bottom = -1;
    for (int y = 0; y < height; ++y) {
        const unsigned char* row_a = data_a + static_cast<std::ptrdiff_t>(y) * stride;
        const unsigned char* row_b = data_b + static_cast<std::ptrdiff_t>(y) * stride;
        if (std::memcmp(row_a, row_b, static_cast<std::size_t>(width) * 4) == 0) continue;
        for (int x = 0; x < width; ++x) {
            std::uint32_t a = 0, b = 0;
            std::memcpy(&a, row_a + 4 * x, 4);
            std::memcpy(&b, row_b + 4 * x, 4);
            if (((a ^ b) & mask) == 0) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = y;
        }
    }
    if (right < 0) return CaretSeen::Hidden;
    const int bar_width = right - left + 1;
    const int bar_height = bottom - top + 1;
    return bar_width <= CARET_MAX_WIDTH && bar_height > bar_width ? CaretSeen::Shown : CaretSeen::Unclear;
}

// One probe: two snapshots on their way. It outlives the CaretRest when that goes first; `self` is used only
// while the cancellable it was started with is not cancelled.
struct CaretRest::Probe {
    CaretRest* self;
    GRef<GCancellable> cancellable;
    Step step;
    cairo_surface_t* shots[2] = {nullptr, nullptr};  // without the caret, as is
    int pending = 2;

    ~Probe() {
        for (cairo_surface_t* shot : shots)
            if (shot) cairo_surface_destroy(shot);
    }
};

CaretRest::CaretRest(GtkWidget* web_view)
    : m_view(GTK_WIDGET(g_object_ref(web_view))),
      m_cancellable(g_cancellable_new()),
      m_hide_caret(webkit_user_style_sheet_new("*{caret-color:transparent!important}",
                                               WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr)) {
    // Before WebKit's own handlers, so that the desktop's blink time reaches the web process ahead of the
    // input that restarts the caret.
    g_signal_connect(web_view, "key-press-event", G_CALLBACK(&CaretRest::on_input), this);
    g_signal_connect(web_view, "button-press-event", G_CALLBACK(&CaretRest::on_input), this);
    g_signal_connect_after(web_view, "draw", G_CALLBACK(&CaretRest::on_draw), this);
    arm();
}

CaretRest::~CaretRest() {
    g_signal_handlers_disconnect_by_data(m_view.get(), this);
    if (m_timer) g_source_remove(m_timer);
    g_cancellable_cancel(m_cancellable.get());
    hold_caret(false);
    webkit_user_style_sheet_unref(m_hide_caret);
}

void CaretRest::arm() {
    if (m_timer) g_source_remove(m_timer);
    if (m_probing) {
        // Probes still on their way belong to the rest that the input ended.
        g_cancellable_cancel(m_cancellable.get());
        m_cancellable = GRef<GCancellable>(g_cancellable_new());
        m_probing = false;
    }
    m_phase = CaretPhase::Blinking;
    const int timeout = std::max(0, int_setting(BLINK_TIMEOUT));
    m_timer = g_timeout_add_seconds(static_cast<guint>(timeout), &CaretRest::on_timeout, this);
}

// The desktop's blink time comes back as the session has it, also if the desktop changed it meanwhile.
void CaretRest::hold_caret(bool hold) {
    if (hold == m_holding) return;
    m_holding = hold;
    if (hold)
        g_object_set(settings(), BLINK_TIME, HOLDING_BLINK_TIME, nullptr);
    else
        gtk_settings_reset_property(settings(), BLINK_TIME);
}

gboolean CaretRest::on_input(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<CaretRest*>(data);
    self->hold_caret(false);
    self->arm();
    return FALSE;
}

gboolean CaretRest::on_timeout(gpointer data) {
    auto* self = static_cast<CaretRest*>(data);
    self->m_timer = 0;
    if (!desktop_blinks()) {
        self->m_phase = CaretPhase::Resting;  // nothing blinks, nothing to change
        return G_SOURCE_REMOVE;
    }
    self->m_phase = CaretPhase::Settling;
    self->m_probes_left = PROBES_PER_REST;
    self->m_half_period_us = gint64{int_setting(BLINK_TIME)} * 1000 / 2;
    self->m_probe_started_us = 0;
    return G_SOURCE_REMOVE;
}

// A blinking caret draws the view at every toggle. Probing right after one leaves most of a half period for
// the long blink time to arrive before the next. Draws well within a half period of the last probe's start
// (its own repaint among them) start none, so that probes begin at successive toggles: waiting a whole half
// period from there would skip every other toggle and see the caret in the same state each time.
gboolean CaretRest::on_draw(GtkWidget*, cairo_t*, gpointer data) {
    auto* self = static_cast<CaretRest*>(data);
    if (self->m_phase == CaretPhase::Settling && !self->m_probing && self->m_probes_left > 0 &&
        g_get_monotonic_time() - self->m_probe_started_us >= self->m_half_period_us * 5 / 6) {
        --self->m_probes_left;
        self->probe(Step::Find);
    }
    return FALSE;
}

void CaretRest::probe(Step step) {
    auto* view = WEBKIT_WEB_VIEW(m_view.get());
    auto* probe = new Probe{this, m_cancellable, step};
    m_probing = true;
    if (step == Step::Find) m_probe_started_us = g_get_monotonic_time();
    // The web process takes these in order: the first snapshot never shows the caret, the second shows it
    // as it is then.
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_add_style_sheet(content, m_hide_caret);
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, m_cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer p) { on_snapshot(source, result, p, 0); }, probe);
    webkit_user_content_manager_remove_style_sheet(content, m_hide_caret);
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, m_cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer p) { on_snapshot(source, result, p, 1); }, probe);
}

void CaretRest::on_snapshot(GObject* view, GAsyncResult* result, gpointer data, int index) {
    auto* probe = static_cast<Probe*>(data);
    GError* error = nullptr;
    probe->shots[index] = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    g_clear_error(&error);
    if (--probe->pending > 0) return;
    std::unique_ptr<Probe> done(probe);
    if (g_cancellable_is_cancelled(done->cancellable.get())) return;
    try {
        done->self->probed(done->step, compare_caret_snapshots(done->shots[0], done->shots[1]));
    } catch (...) {
    }
}

void CaretRest::probed(Step step, CaretSeen seen) {
    m_probing = false;
    if (m_phase != CaretPhase::Settling) return;
    if (step == Step::Find) {
        if (seen != CaretSeen::Shown) return;  // a later toggle tries again
        hold_caret(true);
        probe(Step::Confirm);
        return;
    }
    if (seen == CaretSeen::Shown) {
        m_phase = CaretPhase::Resting;
        return;
    }
    // The caret toggled before the long blink time arrived: it blinks on, and a later toggle tries again.
    hold_caret(false);
}

}  // namespace corvane::platform::linux_shell
