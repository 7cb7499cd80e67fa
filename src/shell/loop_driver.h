#pragma once
// The one event loop of the UI thread, the same on every backend: the backend only waits and wakes.
#include <iosfwd>
#include <memory>

#include "seam/backend.h"
#include "session/app_event.h"

namespace corvane {

class LoopDriver {
public:
    explicit LoopDriver(platform::UiBackend& ui);
    LoopDriver(const LoopDriver&) = delete;
    LoopDriver& operator=(const LoopDriver&) = delete;

    // May go to any thread; posts fail once the loop has ended.
    EventLoopProxy proxy() const { return EventLoopProxy(m_queue); }
    // The window's close request (UI thread): handed over behind whatever was posted before it.
    void request_close();

    // Hands every event to the handler, one at a time and in order, until the handler exits; returns the
    // status it set. The first turn is a WakeUp; later WakeUps come when the deadline the handler set has
    // passed, once per deadline. Events posted while a handler runs wait for it to return. A handler that
    // throws ends the loop with status 1, after one line on `err`: its state can no longer be trusted.
    int run(LoopHandler handler, std::ostream& err);

private:
    // Delivers what is due unless a handler is running; returns the deadline to wait for.
    Clock::time_point serve();
    void deliver(LoopEvent event);

    platform::UiBackend& m_ui;
    std::shared_ptr<LoopQueue> m_queue;
    LoopHandler m_handler;
    ControlFlow m_flow;
    std::ostream* m_err = nullptr;
    bool m_in_handler = false;
};

}  // namespace corvane
