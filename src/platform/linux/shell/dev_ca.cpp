/*
 * Gives a refused or cancelled load a second try when a development CA is configured. Both retry
 * methods store the address and gesture in m_retry, queue the load for an idle main loop and
 * return true; take_retried_gesture then hands the gesture back for that same address. With no CA
 * configured both return false and change nothing.
 */
#include "platform/linux/shell/dev_ca.h"

#include <gio/gio.h>

#include "corvane/build_config.h"
#include "platform/linux/gobject_ref.h"

namespace corvane::platform::linux_shell {
namespace {

std::string uri_host(const char* uri) {
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return {};
    // The host belongs to the parsed URI, so it is copied before the unref.
    std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    g_uri_unref(parsed);
    return host;
}

bool trusted_by_dev_ca(const char* uri, GTlsCertificate* certificate) {
    if (build::DEV_EXTRA_CA.empty() || !uri || !certificate) return false;
    GRef<GTlsCertificate> ca(
        g_tls_certificate_new_from_file(std::string(build::DEV_EXTRA_CA).c_str(), nullptr));
    std::string host = uri_host(uri);
    // GIO leaves out the signer check when it is given no CA, so a CA file that failed to load
    // must end here.
    if (!ca || host.empty()) return false;
    GRef<GSocketConnectable> identity(g_network_address_new(host.c_str(), 443));
    return g_tls_certificate_verify(certificate, identity.get(), ca.get()) == 0;
}

// Once WebKit has finished with the failed load (a load started from inside its signal can be cancelled
// along with it), and only if nothing else has started loading meanwhile.
void load_again_when_idle(WebKitWebView* view, const char* uri) {
    // The lambda owns a reference to the view and a copy of the address, since both must last
    // until the idle call.
    run_when_idle(G_PRIORITY_DEFAULT_IDLE,
                  [view = GRef<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(view))), uri = std::string(uri)] {
                      if (!webkit_web_view_is_loading(view.get()))
                          webkit_web_view_load_uri(view.get(), uri.c_str());
                  });
}

}  // namespace

bool DevCaTrust::retry_refused_certificate(WebKitWebView* view, WebKitWebContext* context, const char* uri,
                                           GTlsCertificate* certificate, UserGesture gesture) {
    if (!trusted_by_dev_ca(uri, certificate)) return false;
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, uri_host(uri).c_str());
    m_retry.emplace(uri, gesture);
    load_again_when_idle(view, uri);
    return true;
}

bool DevCaTrust::retry_cancelled_load(WebKitWebView* view, WebKitLoadEvent event, const char* uri,
                                      const GError* error, UserGesture gesture) {
    // The remembered address stops a loop: a second cancellation of it in a row, with no commit
    // between, returns false.
    if (build::DEV_EXTRA_CA.empty() || !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        event == WEBKIT_LOAD_COMMITTED || !uri || !g_str_has_prefix(uri, "https://") ||
        m_reloaded_after_cancel == uri)
        return false;
    m_reloaded_after_cancel = uri;
    m_retry.emplace(uri, gesture);
    load_again_when_idle(view, uri);
    return true;
}

std::optional<UserGesture> DevCaTrust::take_retried_gesture(std::string_view uri) {
    // Another address leaves the stored gesture in place; a match empties it, so a second call
    // gets nothing.
    if (!m_retry || m_retry->first != uri) return std::nullopt;
    return std::exchange(m_retry, std::nullopt)->second;
}

}  // namespace corvane::platform::linux_shell
