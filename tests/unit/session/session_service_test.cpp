// The controller against the real service client and a real test service on loopback HTTPS.
#include <gtest/gtest.h>

#include <mutex>

#include "base/clock.h"
#include "controller_fixture.h"
#include "corvane/build_config.h"
#include "peer/service_peer.h"

namespace corvane {
namespace {

using testing::HttpResponse;
using testing::ServiceCall;
using testing::ServicePeer;

// A plain answer whose body is not a sealed reply, for requests the peer turns down.
HttpResponse status_only(int status) {
    HttpResponse r;
    r.status = status;
    r.body = "refused";
    return r;
}

// The fixture's controller, its requests made by the real service client.
class SessionOverRealService : public testing_support::ControllerTest {
protected:
    // The base fixture comes first, then the service client is initialised, before a test can
    // start a controller that calls it.
    void SetUp() override {
        ControllerTest::SetUp();
        service_init();
    }
    void start_over(ServicePeer& peer, std::optional<Session> file = std::nullopt) {
        // Taken from the peer once and captured by value, because the callable runs after this
        // function has returned.
        ServiceConfig config = peer.config(testing::system_random());
        start_with([config](ServiceRequest request) { return call_service(std::move(request), config); },
                   file);
    }
};

// Follows one token through the whole chain: the peer issues it, the controller saves it, and the
// logout request carries it back.
TEST_F(SessionOverRealService, SignInThenSignOut) {
    // Guards seen, which the peer's handler fills and the test body reads. Both are declared
    // before the peer because its handler refers to them and must not outlive them.
    std::mutex seen_mutex;
    std::vector<nlohmann::json> seen;
    ServicePeer peer([&](const ServiceCall& call, ServicePeer& p) -> HttpResponse {
        // A request that could not be read is refused and not recorded, so the count checked at
        // the end would fall short.
        if (!call.request) return status_only(400);
        {
            std::lock_guard lock(seen_mutex);
            seen.push_back(*call.request);
        }
        // Built outside the lock, from the request itself and the current time, then sealed with
        // the opened call.
        return p.sealed_response(ServicePeer::ok_reply(*call.request, system_clock_ms()).dump(),
                                 *call.opened);
    });
    start_over(peer);

    page(IpcMsg{"login", "real@example.com", "pass word", "en", ""});
    deliver_next();
    // The answer has been handled but the end of the save has not, so the file is read only after
    // settle_saves.
    ASSERT_TRUE(controller->saving());
    settle_saves();  // the save's end, from its worker
    EXPECT_EQ(web_view.scripts, std::vector<std::string>{R"(window.cvPick(""))"});
    EXPECT_EQ(controller->current_session(), (Session{"real@example.com", "test-token"}));
    EXPECT_EQ(load_session(os), (Session{"real@example.com", "test-token"}));

    page(IpcMsg{"logout", "", "", "", ""});
    deliver_next();
    settle_saves();
    EXPECT_EQ(web_view.scripts.back(), R"(window.cvLogin("real@example.com", "Signed out.", 'ok'))");
    // No session can be loaded any more, but the e-mail remains for the next sign-in.
    EXPECT_EQ(load_session(os), std::nullopt);
    EXPECT_EQ(saved_email(os), "real@example.com");

    std::lock_guard lock(seen_mutex);
    // Stops the test here if a request is missing, since the next checks index both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (nlohmann::json{{"a", "login"},
                                       {"email", "real@example.com"},
                                       {"password", "pass word"},
                                       {"want", "full"},
                                       {"app", std::string(build::PROGRAM_VERSION)},
                                       {"lang", "en"}}));
    // The logout message had an empty language, yet "en" is sent: the choice made at sign-in still
    // holds.
    EXPECT_EQ(seen[1], (nlohmann::json{{"a", "logout"},
                                       {"token", "test-token"},
                                       {"app", std::string(build::PROGRAM_VERSION)},
                                       {"lang", "en"}}));
}

// A failed restore must end in an error on the page, not in a sign-out.
TEST_F(SessionOverRealService, ServiceFailureReachesThePageAndKeepsTheSession) {
    ServicePeer peer([](const ServiceCall&, ServicePeer&) { return status_only(503); });
    start_over(peer, Session{"kept@example.com", "tok-kept"});
    page(IpcMsg{"ready", "", "", "", ""});
    // Taken from the loop by hand, not with deliver_next, so that the failure text can be read
    // before the controller consumes the event.
    std::optional<AppEvent> event = loop.next();
    ASSERT_TRUE(event.has_value());
    const auto* done = std::get_if<ServiceDone>(&*event);
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(std::holds_alternative<UserMessage>(done->outcome));
    // Copied out first: done points into the event, which the next line moves away.
    std::string text = std::get<UserMessage>(done->outcome).text;
    handle(std::move(*event));
    ASSERT_EQ(web_view.scripts.size(), 2u);
    EXPECT_EQ(web_view.scripts[0], R"(window.cvBusy("Signing in…"))");
    // Compared with the text the client really produced, so the test does not depend on its
    // wording.
    EXPECT_EQ(web_view.scripts[1], error_call(text));
    EXPECT_EQ(controller->current_session(), (Session{"kept@example.com", "tok-kept"}));
    EXPECT_EQ(load_session(os), (Session{"kept@example.com", "tok-kept"}));
}

}  // namespace
}  // namespace corvane
