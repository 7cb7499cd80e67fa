#pragma once
// Shared pieces of the session tests: a throwaway folder and a loop driver over the real event queue.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include "session/app_event.h"
#include "support/temp_folder.h"

namespace corvane::testing_support {

using TempDir = TempFolder;

// The loop's queue with a waker the test can wait on.
class TestLoop {
public:
    TestLoop()
        : m_state(std::make_shared<State>()), m_queue(std::make_shared<LoopQueue>([s = m_state] {
              std::lock_guard lock(s->mutex);
              ++s->posted;
              s->cv.notify_all();
          })) {}

    EventLoopProxy proxy() const { return EventLoopProxy(m_queue); }
    LoopQueue& queue() { return *m_queue; }

    // The next posted event; fails the test after a generous wait (a worker that never posts).
    std::optional<AppEvent> next(std::chrono::seconds patience = std::chrono::seconds(30)) {
        {
            std::unique_lock lock(m_state->mutex);
            if (!m_state->cv.wait_for(lock, patience, [&] { return m_state->posted > m_state->taken; }))
                return std::nullopt;
            ++m_state->taken;
        }
        std::optional<LoopEvent> event = m_queue->pop();
        if (!event) return std::nullopt;
        return std::get<AppEvent>(std::move(*event));
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::uint64_t posted = 0;
        std::uint64_t taken = 0;
    };
    std::shared_ptr<State> m_state;
    std::shared_ptr<LoopQueue> m_queue;
};

}  // namespace corvane::testing_support
