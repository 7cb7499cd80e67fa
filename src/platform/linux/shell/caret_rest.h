#pragma once
// The caret of a web view rests after the desktop's blink timeout without key or button input, as GTK's own
// text fields do: WebKitGTK honours the blink settings but not the timeout, and repaints a blinking caret
// (and the X server with it) for as long as a field has the focus.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/linux/gobject_ref.h"

namespace corvane::platform::linux_shell {

enum class CaretPhase {
    Blinking,  // input within the timeout: the desktop's settings stand
    Settling,  // the timeout passed: waiting for a moment the caret is shown to stop it there
    Resting,   // the caret stays as it is, shown; or the desktop does not blink and nothing was changed
};

// Two snapshots of one moment, the first painted with the caret transparent: they differ by the caret alone
// when it is shown.
enum class CaretSeen { Shown, Hidden, Unclear };
CaretSeen compare_caret_snapshots(cairo_surface_t* without_caret, cairo_surface_t* as_is);

class CaretRest {
public:
    explicit CaretRest(GtkWidget* web_view);  // a WebKitWebView
    ~CaretRest();
    CaretRest(const CaretRest&) = delete;
    CaretRest& operator=(const CaretRest&) = delete;

    CaretPhase phase() const { return m_phase; }

private:
    enum class Step { Find, Confirm };
    struct Probe;

    static gboolean on_input(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);
    static gboolean on_timeout(gpointer self);
    static void on_snapshot(GObject* view, GAsyncResult* result, gpointer probe, int index);

    void arm();
    void probe(Step step);
    void probed(Step step, CaretSeen seen);
    void hold_caret(bool hold);

    GRef<GtkWidget> m_view;
    GRef<GCancellable> m_cancellable;
    WebKitUserStyleSheet* m_hide_caret;
    CaretPhase m_phase = CaretPhase::Blinking;
    guint m_timer = 0;
    bool m_holding = false;  // our blink time is installed
    bool m_probing = false;
    int m_probes_left = 0;
    gint64 m_probe_started_us = 0;
    gint64 m_half_period_us = 0;
};

}  // namespace corvane::platform::linux_shell
