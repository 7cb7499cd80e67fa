#pragma once
// Small COM helpers for the WebView2 backend: our objects' IUnknown, a handler object around a callable,
// and strings the runtime hands over in CoTaskMem.
#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "platform/win32/win32_text.h"

namespace corvane::platform::win32 {

// IUnknown for a COM object of ours implementing interface `I` (identified by `iid`): reference counted,
// created with one reference, which the creator owns, and deleted as `Derived` with the last one.
template <class Derived, class I, const IID& iid>
class ComObject : public I {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

// Declares `Interface##Fn<Fn>`: a COM object implementing the handler interface `Interface` by calling `fn`.
#define CORVANE_COM_HANDLER(Interface, Signature, Call)                                           \
    template <class Fn>                                                                           \
    class Interface##Fn final : public ComObject<Interface##Fn<Fn>, Interface, IID_##Interface> { \
    public:                                                                                       \
        explicit Interface##Fn(Fn fn) : m_fn(std::move(fn)) {}                                    \
        HRESULT STDMETHODCALLTYPE Invoke Signature override { return m_fn Call; }                 \
                                                                                                  \
    private:                                                                                      \
        Fn m_fn;                                                                                  \
    };

// Takes a CoTaskMem string the runtime returned: its UTF-8 text (empty for none), freed.
inline std::string take_co_string(LPWSTR text) {
    if (text == nullptr) return {};
    std::string out = narrow(text);
    CoTaskMemFree(text);
    return out;
}

// A CoTaskMem copy, as a COM getter returns it.
inline LPWSTR co_string(const std::wstring& text) {
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (out != nullptr) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
    return out;
}

}  // namespace corvane::platform::win32
