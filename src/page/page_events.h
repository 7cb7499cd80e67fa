#pragma once
// What the web page tells the UI thread's loop. The page posts them; the session controller handles them.
#include <functional>
#include <string>
#include <variant>

#include "page/ipc_msg.h"
#include "seam/backend.h"

namespace corvane {

// A message the start page posted to the endpoint.
struct PageMessage {
    IpcMsg msg;
};

struct TitleChanged {
    std::string title;
};

// A load from the start page (the chosen game site) ended before anything of it was shown.
struct StartPageLoadFailed {};

// A process behind the web view ended.
struct WebProcessEnded {
    platform::WebProcessGone which = platform::WebProcessGone::Page;
};

// The page has read every answer of the endpoint while a navigation waited for that.
struct AnswersRead {};

using PageEvent = std::variant<PageMessage, TitleChanged, StartPageLoadFailed, WebProcessEnded, AnswersRead>;

// Posts to the loop from any thread; false once the loop has ended, which every poster ignores.
using PostPageEvent = std::function<bool(PageEvent)>;

}  // namespace corvane
