#pragma once
// Development builds only: the one extra CA a Debug build may trust (CORVANE_DEV_EXTRA_CA, the CA of the test
// and demo sites). A release build names none, and then nothing here changes what WebKit does.
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/web_types.h"

namespace corvane::platform::linux_shell {

class DevCaTrust {
public:
    // A certificate WebKit refused. True when the extra CA vouches for it for the address's host: it is
    // then allowed for that host and the address loaded again, keeping `gesture`; not a failure, and the
    // core must not tell the user the address could not be opened.
    bool retry_refused_certificate(WebKitWebView* view, WebKitWebContext* context, const char* uri,
                                   GTlsCertificate* certificate, UserGesture gesture);
    // A load that failed. With the extra CA, WebKit's refusal of a certificate that only the CA vouches for
    // now and then comes back as GIO's cancellation instead of a TLS error, so the CA never gets its say:
    // loaded once more, the address gets it. True when it is loaded again (nothing is shown, and the core
    // is not told). Our own cancellations come as WebKit's, not GIO's.
    bool retry_cancelled_load(WebKitWebView* view, WebKitLoadEvent event, const char* uri,
                              const GError* error, UserGesture gesture);
    // The gesture of the load of `uri` started again here, once, when WebKit decides that load.
    std::optional<UserGesture> take_retried_gesture(std::string_view uri);
    // A page was shown: the next cancellation of an address may be retried once more.
    void on_commit() { m_reloaded_after_cancel.clear(); }

private:
    // A load that is loaded again keeps the gesture of the load it continues, which WebKit no longer knows.
    std::optional<std::pair<std::string, UserGesture>> m_retry;
    // The address last loaded again after a cancellation it did not ask for, until a page commits.
    std::string m_reloaded_after_cancel;
};

}  // namespace corvane::platform::linux_shell
