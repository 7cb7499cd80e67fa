// The WebView2 SDK's own loader under wine, where no WebView2 runtime exists: it must say so, at once and
// without calling back, which is what start-up's web-view failure path is built on.
#include <gtest/gtest.h>
#include <windows.h>

#include "WebView2.h"

namespace {

class CountingHandler : public ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Invoke(HRESULT, ICoreWebView2Environment*) override {
        ++calls;
        return S_OK;
    }
    int calls = 0;
};

TEST(WebView2Loader, FindsNoRuntimeAndSaysSoWithoutCallingBack) {
    LPWSTR version = nullptr;
    EXPECT_EQ(GetAvailableCoreWebView2BrowserVersionString(nullptr, &version),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(version, nullptr);

    CountingHandler handler;
    EXPECT_EQ(
        CreateCoreWebView2EnvironmentWithOptions(nullptr, L"C:\\corvane-test-profile", nullptr, &handler),
        HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(handler.calls, 0);
}

}  // namespace
