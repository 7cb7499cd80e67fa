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

}  // namespace corvane::platform
