/*
 * Tests the queue that carries events from posting threads to the loop, then runs the shared loop
 * cases on the fake UI backend. Proxies post into a LoopQueue, which calls its wake callback if it
 * has one, and the tests pop the events back out to check order and loss.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "loop_cases/loop_cases.h"
#include "platform/fake/fake_ui_backend.h"
#include "session/app_event.h"

namespace corvane {
namespace {

TEST(EventQueue, PostsArriveInOrderAndWakeEachTime) {
    std::atomic<int> wakes{0};
    auto queue = std::make_shared<LoopQueue>([&] { ++wakes; });
    EventLoopProxy proxy(queue);
    EXPECT_TRUE(proxy.post(TitleChanged{"a"}));
    EXPECT_TRUE(proxy.clone().post(TitleChanged{"b"}));
    // Two posts with no pop between them still give two wakes, so wakes are not merged.
    EXPECT_EQ(wakes.load(), 2);
    EXPECT_EQ(std::get<TitleChanged>(std::get<AppEvent>(*queue->pop())).title, "a");
    EXPECT_EQ(std::get<TitleChanged>(std::get<AppEvent>(*queue->pop())).title, "b");
    EXPECT_FALSE(queue->pop().has_value());
}

TEST(EventQueue, PostAfterCloseFailsAndIsDropped) {
    auto queue = std::make_shared<LoopQueue>(nullptr);
    EventLoopProxy proxy(queue);
    proxy.post(TitleChanged{"pending"});
    queue->close();
    EXPECT_FALSE(proxy.post(TitleChanged{"late"}));
    // The event posted before the close is gone too: closing empties the queue.
    EXPECT_FALSE(queue->pop().has_value());
}

TEST(EventQueue, EachThreadsPostsKeepTheirOrder) {
    auto queue = std::make_shared<LoopQueue>(nullptr);
    constexpr int THREADS = 4, PER_THREAD = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([proxy = EventLoopProxy(queue), t] {
            for (int i = 0; i < PER_THREAD; ++i)
                proxy.post(TitleChanged{std::to_string(t) + ":" + std::to_string(i)});
        });
    }
    // Joining first means an empty pop marks the true end, not a thread that is still posting.
    for (auto& th : threads) th.join();
    std::vector<int> next(THREADS, 0);
    int total = 0;
    while (auto e = queue->pop()) {
        const auto& title = std::get<TitleChanged>(std::get<AppEvent>(*e)).title;
        // Reads one digit, so THREADS may not exceed 10. "3:17" gives thread 3 and, from index 2,
        // "17".
        int t = title[0] - '0';
        EXPECT_EQ(title.substr(2), std::to_string(next[t]++));
        ++total;
    }
    EXPECT_EQ(total, THREADS * PER_THREAD);
}

struct FakeLoop {
    // Declared before the harness, which is constructed from it.
    platform::FakeUiBackend ui;
    loop_cases::Harness h{
        ui, [](platform::Window& w) { dynamic_cast<platform::FakeWindow&>(w).request_close(); }};
    FakeLoop() { ui.close_when_idle = false; }
    loop_cases::Harness& harness() { return h; }
};

CORVANE_LOOP_CASES(FakeLoop, std::make_unique<FakeLoop>())

}  // namespace
}  // namespace corvane
