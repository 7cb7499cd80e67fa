#pragma once
// The loop's rules as one table of cases, run against every backend: the fake headless, GTK under Xvfb,
// Win32 under wine. A backend test file supplies a harness and instantiates the table with
// CORVANE_LOOP_CASES.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/loop_driver.h"

namespace corvane::loop_cases {

using namespace std::chrono_literals;

struct Harness {
    platform::UiBackend& ui;
    // Asks to close the window as the user's close button does.
    std::function<void(platform::Window&)> close;
};

inline std::string title_of(const LoopEvent& event) {
    const auto* app = std::get_if<AppEvent>(&event);
    const auto* title = app ? std::get_if<TitleChanged>(app) : nullptr;
    return title ? title->title : std::string();
}

// Posts from several threads arrive one at a time, each thread's in its own order; the status the handler
// sets is what run returns, and a post after the loop ended fails.
inline void posts_keep_their_order(Harness& h) {
    LoopDriver loop(h.ui);
    EventLoopProxy proxy = loop.proxy();
    constexpr int THREADS = 4, EACH = 300;
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; ++t)
        posters.emplace_back([proxy, t] {
            for (int i = 0; i < EACH; ++i)
                proxy.post(TitleChanged{std::to_string(t) + ":" + std::to_string(i)});
        });
    std::vector<int> next(THREADS, 0);
    int received = 0, depth = 0, deepest = 0;
    bool in_order = true;
    std::ostringstream err;
    int status = loop.run(
        [&](LoopEvent event, ControlFlow& flow) {
            deepest = std::max(deepest, ++depth);
            flow.wait_until(Clock::now() + 250ms);
            std::string title = title_of(event);
            if (!title.empty()) {
                int t = std::stoi(title.substr(0, title.find(':')));
                int i = std::stoi(title.substr(title.find(':') + 1));
                if (i != next[static_cast<std::size_t>(t)]++) in_order = false;
                if (++received == THREADS * EACH) flow.exit(42);
            }
            --depth;
        },
        err);
    for (auto& p : posters) p.join();
    EXPECT_EQ(status, 42);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(deepest, 1) << "one event at a time";
    EXPECT_EQ(received, THREADS * EACH);
    EXPECT_FALSE(proxy.post(TitleChanged{"late"})) << "a post after the loop ended must fail";
}

// With nothing posted the loop turns at the deadline the handler set, never before it; the first turn is
// the loop's own start.
inline void wakes_at_each_deadline(Harness& h) {
    LoopDriver loop(h.ui);
    std::vector<Clock::time_point> deadlines, wakeups;
    std::ostringstream err;
    int status = loop.run(
        [&](LoopEvent event, ControlFlow& flow) {
            if (std::holds_alternative<WakeUp>(event)) wakeups.push_back(Clock::now());
            if (wakeups.size() == 5) return flow.exit(0);
            deadlines.push_back(Clock::now() + 40ms);
            flow.wait_until(deadlines.back());
        },
        err);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(wakeups.size(), 5u);
    ASSERT_EQ(deadlines.size(), 4u);
    for (std::size_t i = 0; i < deadlines.size(); ++i) EXPECT_GE(wakeups[i + 1], deadlines[i]) << i;
}

// A deadline is spent by its wake-up: a handler that asks once gets one wake-up, not one per turn.
inline void a_deadline_wakes_once(Harness& h) {
    LoopDriver loop(h.ui);
    EventLoopProxy proxy = loop.proxy();
    int wakeups = 0;
    std::thread poster;
    std::ostringstream err;
    int status = loop.run(
        [&](LoopEvent event, ControlFlow& flow) {
            if (std::holds_alternative<WakeUp>(event) && ++wakeups == 1) {
                flow.wait_until(Clock::now() + 20ms);
                // Well after the deadline: only then does the loop end.
                poster = std::thread([proxy] {
                    std::this_thread::sleep_for(300ms);
                    proxy.post(TitleChanged{"end"});
                });
            }
            if (title_of(event) == "end") flow.exit(0);
        },
        err);
    poster.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(wakeups, 2) << "the start and the one deadline";
}

// A post ends the wait at once, long before a far deadline.
inline void a_post_wakes_before_the_deadline(Harness& h) {
    LoopDriver loop(h.ui);
    std::thread poster([proxy = loop.proxy()] {
        std::this_thread::sleep_for(100ms);
        proxy.post(TitleChanged{"now"});
    });
    std::vector<std::string> order;
    std::ostringstream err;
    auto started = Clock::now();
    int status = loop.run(
        [&](LoopEvent event, ControlFlow& flow) {
            if (std::holds_alternative<WakeUp>(event)) order.push_back("wake");
            if (std::holds_alternative<AppEvent>(event)) {
                order.push_back("event");
                return flow.exit(0);
            }
            flow.wait_until(Clock::now() + 60s);
        },
        err);
    poster.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"wake", "event"}));
    EXPECT_LT(Clock::now() - started, 30s);
}

// The window's close request reaches the handler, whose status run returns; the window stays until its
// owner drops it.
inline void close_ends_with_the_handlers_status(Harness& h) {
    LoopDriver loop(h.ui);
    auto window = h.ui.create_window("Corvane", [&loop] { loop.request_close(); });
    ASSERT_TRUE(window.ok()) << window.error();
    int closes = 0;
    std::ostringstream err;
    int status = loop.run(
        [&](LoopEvent event, ControlFlow& flow) {
            flow.wait_until(Clock::now() + 250ms);
            if (std::holds_alternative<CloseRequested>(event)) {
                ++closes;
                flow.exit(7);
            } else if (std::holds_alternative<WakeUp>(event) && closes == 0) {
                h.close(**window);
            }
        },
        err);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(closes, 1);
}

// A handler that throws ends the loop with status 1 and one line on the error stream; nothing after it is
// handed over.
inline void a_throwing_handler_ends_the_loop(Harness& h) {
    LoopDriver loop(h.ui);
    EventLoopProxy proxy = loop.proxy();
    proxy.post(TitleChanged{"boom"});
    proxy.post(TitleChanged{"after"});
    std::vector<std::string> seen;
    std::ostringstream err;
    int status = loop.run(
        [&](LoopEvent event, ControlFlow& flow) {
            flow.wait_until(Clock::now() + 250ms);
            std::string title = title_of(event);
            if (title.empty()) return;
            seen.push_back(title);
            if (title == "boom") throw std::runtime_error("state lost");
        },
        err);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(seen, std::vector<std::string>{"boom"});
    EXPECT_EQ(err.str(), "corvane: event handler failed: state lost\n");
    EXPECT_FALSE(proxy.post(TitleChanged{"late"}));
}

// Events posted while a handler runs, even one that lets the toolkit run (a nested wait), come after it
// returns, in order.
inline void posts_during_a_handler_wait_for_it(Harness& h) {
    LoopDriver loop(h.ui);
    EventLoopProxy proxy = loop.proxy();
    std::vector<std::string> seen;
    int depth = 0, deepest = 0;
    std::ostringstream err;
    int status = loop.run(
        [&](LoopEvent event, ControlFlow& flow) {
            deepest = std::max(deepest, ++depth);
            flow.wait_until(Clock::now() + 250ms);
            if (std::holds_alternative<WakeUp>(event) && seen.empty()) {
                proxy.post(TitleChanged{"1"});
                std::thread([proxy] { proxy.post(TitleChanged{"2"}); }).join();
                // As a modal dialog would: the native loop runs inside the handler.
                const std::function<Clock::time_point()> serve = [] { return Clock::time_point::max(); };
                for (int i = 0; i < 3; ++i) h.ui.wait_until(Clock::now() + 20ms, serve);
                seen.push_back("first");
            }
            std::string title = title_of(event);
            if (!title.empty()) seen.push_back(title);
            if (title == "2") flow.exit(0);
            --depth;
        },
        err);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(deepest, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "1", "2"}));
}

}  // namespace corvane::loop_cases

// One test per case for a backend; `make_harness` is an expression giving a std::unique_ptr to a type with a
// `harness()` member returning loop_cases::Harness&.
#define CORVANE_LOOP_CASES(Suite, make_harness)                                 \
    TEST(Suite, PostsKeepTheirOrder) {                                          \
        auto f = make_harness;                                                  \
        corvane::loop_cases::posts_keep_their_order(f->harness());              \
    }                                                                           \
    TEST(Suite, WakesAtEachDeadline) {                                          \
        auto f = make_harness;                                                  \
        corvane::loop_cases::wakes_at_each_deadline(f->harness());              \
    }                                                                           \
    TEST(Suite, ADeadlineWakesOnce) {                                           \
        auto f = make_harness;                                                  \
        corvane::loop_cases::a_deadline_wakes_once(f->harness());               \
    }                                                                           \
    TEST(Suite, APostWakesBeforeTheDeadline) {                                  \
        auto f = make_harness;                                                  \
        corvane::loop_cases::a_post_wakes_before_the_deadline(f->harness());    \
    }                                                                           \
    TEST(Suite, CloseEndsWithTheHandlersStatus) {                               \
        auto f = make_harness;                                                  \
        corvane::loop_cases::close_ends_with_the_handlers_status(f->harness()); \
    }                                                                           \
    TEST(Suite, AThrowingHandlerEndsTheLoop) {                                  \
        auto f = make_harness;                                                  \
        corvane::loop_cases::a_throwing_handler_ends_the_loop(f->harness());    \
    }                                                                           \
    TEST(Suite, PostsDuringAHandlerWaitForIt) {                                 \
        auto f = make_harness;                                                  \
        corvane::loop_cases::posts_during_a_handler_wait_for_it(f->harness());  \
    }
