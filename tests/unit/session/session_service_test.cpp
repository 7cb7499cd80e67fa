// The controller against the real service client and a real test service on loopback HTTPS.
#include <gtest/gtest.h>

#include <mutex>

#include "base/clock.h"
#include "corvane/build_config.h"
#include "peer/service_peer.h"
#include "platform/fake/fake_platform.h"
#include "session/session_controller.h"
#include "session_test_support.h"

namespace corvane {
namespace {

using testing::HttpResponse;
using testing::ServiceCall;
using testing::ServicePeer;

HttpResponse status_only(int status) {
    HttpResponse r;
    r.status = status;
    r.body = "refused";
    return r;
}

TEST(SessionOverRealService, SignInThenSignOut) {
    service_init();
    set_english(true);
    testing_support::TempDir dir;
    platform::FakeOs os(dir.path());
    platform::FakeWindow window;
    platform::FakeWebView web_view;
    testing_support::TestLoop loop;
    WebPage page(WebPageParts{loop.proxy().page_poster(), std::string(48, '0'), "corvane://localhost",
                              BrowserGate([](std::string_view) {})});
    page.show_in(web_view);

    std::mutex seen_mutex;
    std::vector<nlohmann::json> seen;
    ServicePeer peer([&](const ServiceCall& call, ServicePeer& p) -> HttpResponse {
        if (!call.request) return status_only(400);
        {
            std::lock_guard lock(seen_mutex);
            seen.push_back(*call.request);
        }
        return p.sealed_response(ServicePeer::ok_reply(*call.request, system_clock_ms()).dump(),
                                 *call.opened);
    });
    ServiceConfig config = peer.config(testing::system_random());
    SessionController controller(SessionControllerParts{
        page, window, loop.proxy(), "Corvane", std::nullopt, os,
        [config](ServiceRequest request) { return call_service(std::move(request), config); }});
    auto handle = [&](LoopEvent e) {
        ControlFlow flow;
        controller.handle_event(std::move(e), flow);
    };
    auto next = [&] {
        std::optional<AppEvent> event = loop.next();
        ASSERT_TRUE(event.has_value());
        handle(std::move(*event));
    };

    handle(AppEvent{PageMessage{IpcMsg{"login", "real@example.com", "pass word", "en", ""}}});
    next();
    ASSERT_TRUE(controller.saving());
    next();  // the save's end, from its worker
    ASSERT_FALSE(controller.saving());
    EXPECT_EQ(web_view.scripts, std::vector<std::string>{R"(window.cvPick(""))"});
    EXPECT_EQ(controller.current_session(), (Session{"real@example.com", "test-token"}));
    EXPECT_EQ(load_session(os), (Session{"real@example.com", "test-token"}));

    handle(AppEvent{PageMessage{IpcMsg{"logout", "", "", "", ""}}});
    next();
    EXPECT_EQ(web_view.scripts.back(), R"(window.cvLogin("real@example.com", "Signed out.", 'ok'))");
    EXPECT_EQ(load_session(os), std::nullopt);
    EXPECT_EQ(saved_email(os), "real@example.com");

    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (nlohmann::json{{"a", "login"},
                                       {"email", "real@example.com"},
                                       {"password", "pass word"},
                                       {"want", "full"},
                                       {"app", std::string(build::PROGRAM_VERSION)},
                                       {"lang", "en"}}));
    EXPECT_EQ(seen[1], (nlohmann::json{{"a", "logout"},
                                       {"token", "test-token"},
                                       {"app", std::string(build::PROGRAM_VERSION)},
                                       {"lang", "en"}}));
}

TEST(SessionOverRealService, ServiceFailureReachesThePageAndKeepsTheSession) {
    service_init();
    set_english(true);
    testing_support::TempDir dir;
    platform::FakeOs os(dir.path());
    save_session(os, {"kept@example.com", "tok-kept"});
    platform::FakeWindow window;
    platform::FakeWebView web_view;
    testing_support::TestLoop loop;
    WebPage page(WebPageParts{loop.proxy().page_poster(), std::string(48, '0'), "corvane://localhost",
                              BrowserGate([](std::string_view) {})});
    page.show_in(web_view);
    ServicePeer peer([](const ServiceCall&, ServicePeer&) { return status_only(503); });
    ServiceConfig config = peer.config(testing::system_random());
    SessionController controller(SessionControllerParts{
        page, window, loop.proxy(), "Corvane", load_session(os), os,
        [config](ServiceRequest request) { return call_service(std::move(request), config); }});
    ControlFlow flow;
    controller.handle_event(AppEvent{PageMessage{IpcMsg{"ready", "", "", "", ""}}}, flow);
    std::optional<AppEvent> event = loop.next();
    ASSERT_TRUE(event.has_value());
    const auto* done = std::get_if<ServiceDone>(&*event);
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(std::holds_alternative<UserMessage>(done->outcome));
    std::string text = std::get<UserMessage>(done->outcome).text;
    controller.handle_event(std::move(*event), flow);
    ASSERT_EQ(web_view.scripts.size(), 2u);
    EXPECT_EQ(web_view.scripts[0], R"(window.cvBusy("Signing in…"))");
    EXPECT_EQ(web_view.scripts[1], error_call(text));
    EXPECT_EQ(controller.current_session(), (Session{"kept@example.com", "tok-kept"}));
    EXPECT_EQ(load_session(os), (Session{"kept@example.com", "tok-kept"}));
}

}  // namespace
}  // namespace corvane
