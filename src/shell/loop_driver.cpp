#include "shell/loop_driver.h"

#include <exception>
#include <ostream>

namespace corvane {

LoopDriver::LoopDriver(platform::UiBackend& ui)
    : m_ui(ui), m_queue(std::make_shared<LoopQueue>(ui.waker())) {}

void LoopDriver::request_close() { (void)m_queue->post(CloseRequested{}); }

void LoopDriver::deliver(LoopEvent event) {
    m_in_handler = true;
    try {
        m_handler(std::move(event), m_flow);
    } catch (const std::exception& e) {
        *m_err << "corvane: event handler failed: " << e.what() << std::endl;
        m_flow.exit(1);
    } catch (...) {
        *m_err << "corvane: event handler failed" << std::endl;
        m_flow.exit(1);
    }
    m_in_handler = false;
}

Clock::time_point LoopDriver::serve() {
    // A handler that pumps native events (a nested loop) must not see a second event before it returns.
    if (m_in_handler) return m_flow.deadline;
    while (!m_flow.exiting()) {
        std::optional<LoopEvent> event = m_queue->pop();
        if (!event) break;
        deliver(std::move(*event));
    }
    // One wake-up per call, so a handler that keeps asking for "now" still lets the toolkit run in between.
    if (!m_flow.exiting() && Clock::now() >= m_flow.deadline) {
        m_flow.deadline = Clock::time_point::max();
        deliver(WakeUp{});
    }
    return m_flow.deadline;
}

int LoopDriver::run(LoopHandler handler, std::ostream& err) {
    m_handler = std::move(handler);
    m_err = &err;
    m_flow = ControlFlow{};
    deliver(WakeUp{});
    const std::function<Clock::time_point()> serve_now = [this] { return serve(); };
    while (!m_flow.exiting()) {
        Clock::time_point deadline = serve();
        if (m_flow.exiting()) break;
        m_ui.wait_until(deadline, serve_now);
    }
    m_queue->close();  // later posts fail and are ignored by their posters
    m_handler = nullptr;
    return m_flow.exit_status;
}

}  // namespace corvane
