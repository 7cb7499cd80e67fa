#pragma once
// An owning reference to a GObject: the one RAII holder the Linux backend (shell and key store) uses for
// GLib objects.
#include <glib-object.h>

#include <utility>

namespace corvane::platform {

template <class T>
class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller already owns (a "transfer full" return value).
    explicit GRef(T* adopted) : m_ptr(adopted) {}
    GRef(const GRef& other) : m_ptr(other.m_ptr) {
        if (m_ptr) g_object_ref(m_ptr);
    }
    GRef(GRef&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    GRef& operator=(GRef other) noexcept {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }
    ~GRef() {
        if (m_ptr) g_object_unref(m_ptr);
    }

    T* get() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

private:
    T* m_ptr = nullptr;
};

// A C++ value handed to GLib as user data, with the destroy notify that frees it: GLib owns the copy until it
// calls the notify. The one way values travel through GLib's callbacks here.
template <class T>
struct GOwned {
    static gpointer give(T value) { return new T(std::move(value)); }
    static void free(gpointer data) { delete static_cast<T*>(data); }
    static T& of(gpointer data) { return *static_cast<T*>(data); }
};

// Keeps `value` for as long as `object` lives, dropping it when the object goes (on whichever thread that
// is).
template <class T>
void keep_with(GObject* object, const char* key, T value) {
    g_object_set_data_full(object, key, GOwned<T>::give(std::move(value)), &GOwned<T>::free);
}

// Runs `fn` once when the main loop is idle at `priority`; `fn` is kept until then.
template <class F>
void run_when_idle(int priority, F fn) {
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
            GOwned<F>::of(data)();
            return G_SOURCE_REMOVE;
        },
        GOwned<F>::give(std::move(fn)), &GOwned<F>::free);
}

}  // namespace corvane::platform
