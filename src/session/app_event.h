#pragma once
// The events the UI thread's loop hands to the session controller, and the proxy other threads post through.
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/event_queue.h"
#include "page/ipc_msg.h"
#include "seam/backend.h"
#include "service/records.h"

namespace corvane {

// What a service request was made for; travels to the worker and back.
enum class RequestKind { Restore, SignIn, Register, Retry, SignOut };

struct PageMessage {
    IpcMsg msg;
};

struct ServiceDone {
    std::string account_email;  // the account the request was made for
    RequestKind kind = RequestKind::Restore;
    Outcome outcome;
};

struct TitleChanged {
    std::string title;
};

// A load from the start page (the chosen game site) ended before anything of it was shown.
struct StartPageLoadFailed {};

// A process behind the web view ended (the web view's hook, posted to the loop).
struct WebProcessEnded {
    platform::WebProcessGone which = platform::WebProcessGone::Page;
};

using AppEvent = std::variant<PageMessage, ServiceDone, TitleChanged, StartPageLoadFailed, WebProcessEnded>;

// Everything the loop hands to the handler: the window's close request, its own wake-ups, and AppEvents.
struct CloseRequested {};
struct WakeUp {};
using LoopEvent = std::variant<CloseRequested, WakeUp, AppEvent>;
using LoopQueue = EventQueue<LoopEvent>;

// Called for every event, one at a time, on the UI thread.
using LoopHandler = std::function<void(LoopEvent, ControlFlow&)>;

// A cloneable handle for posting from any thread. Posters ignore a failed post (the loop has ended).
class EventLoopProxy {
public:
    explicit EventLoopProxy(std::shared_ptr<LoopQueue> queue) : m_queue(std::move(queue)) {}
    bool post(AppEvent event) const { return m_queue->post(LoopEvent{std::move(event)}); }
    EventLoopProxy clone() const { return *this; }

private:
    std::shared_ptr<LoopQueue> m_queue;
};

}  // namespace corvane
