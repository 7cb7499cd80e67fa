#include "session/session_controller.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "corvane/build_config.h"
#include "page/navigation.h"
#include "platform/fake/fake_platform.h"
#include "base/base64.h"
#include "session_test_support.h"

namespace corvane {
namespace {

using platform::FakeOs;
using platform::FakeWebView;
using platform::FakeWindow;
using testing_support::TempDir;
using testing_support::TestLoop;

const std::string OFFICIAL(build::OFFICIAL_SITE);
const std::string PRIVATE(build::PRIVATE_SITE);

// A service that records every request and answers from a queue the test fills beforehand.
class ScriptedService {
public:
    void answer(Outcome outcome) {
        std::lock_guard lock(m_state->mutex);
        m_state->answers.push_back(std::move(outcome));
    }
    std::vector<RequestObject> requests() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->requests;
    }
    ServiceFunction function() const {
        return [state = m_state](RequestObject request) -> Outcome {
            std::lock_guard lock(state->mutex);
            state->requests.push_back(std::move(request));
            if (state->answers.empty()) return UserMessage{"unscripted request"};
            Outcome outcome = std::move(state->answers.front());
            state->answers.pop_front();
            return outcome;
        };
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<RequestObject> requests;
        std::deque<Outcome> answers;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

Reply ok_reply(std::optional<std::string> token, std::optional<std::string> script,
               std::optional<AppInfo> app = std::nullopt) {
    Reply r;
    r.ok = true;
    r.code = "ok";
    r.token = std::move(token);
    r.script = std::move(script);
    r.app = std::move(app);
    return r;
}

Reply refusal(std::string code, std::string msg) {
    Reply r;
    r.code = std::move(code);
    r.msg = std::move(msg);
    return r;
}

IpcMsg msg(std::string type, std::string lang = "", std::string email = "", std::string password = "",
           std::string site = "") {
    return IpcMsg{std::move(type), std::move(email), std::move(password), std::move(lang), std::move(site)};
}

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override { set_english(true); }
    void TearDown() override { set_english(true); }

    // Writes the file (when given) and starts the controller with what load_session makes of it.
    void start(std::optional<Session> file = std::nullopt) {
        if (file) save_session(os, *file);
        controller = std::make_unique<SessionController>(SessionControllerParts{
            .web_view = web_view,
            .window = window,
            .proxy = loop.proxy(),
            .base_title = "Corvane",
            .game_page_loaded = game_page_loaded,
            .endpoint_open = endpoint_open,
            .saved_session = load_session(os),
            .os = os,
            .service = service.function(),
        });
    }

    ControlFlow handle(LoopEvent event) {
        ControlFlow flow;
        controller->handle_event(std::move(event), flow);
        return flow;
    }
    void page(IpcMsg m) { handle(AppEvent{PageMessage{std::move(m)}}); }

    // Hands the next posted event (a worker's ServiceDone) to the controller.
    void deliver_next() {
        std::optional<AppEvent> event = loop.next();
        ASSERT_TRUE(event.has_value()) << "no event was posted";
        handle(std::move(*event));
    }

    // Sends a page message whose request is answered with `answer`, and handles the outcome.
    void page_answered(IpcMsg m, Outcome answer) {
        service.answer(std::move(answer));
        std::uint64_t before = controller->requests_started();
        page(std::move(m));
        ASSERT_EQ(controller->requests_started(), before + 1);
        deliver_next();
    }

    // The file as the next launch would see it: e-mail and token, or nullopt when there is none.
    std::optional<Session> file_session() {
        if (!os.read_file(session_path(os))) return std::nullopt;
        return Session{saved_email(os), load_session(os).value_or(Session{}).token};
    }

    TempDir dir;
    FakeOs os{dir.path()};
    FakeWindow window;
    FakeWebView web_view;
    TestLoop loop;
    ScriptedService service;
    std::shared_ptr<GamePageLoaded> game_page_loaded = std::make_shared<GamePageLoaded>();
    EndpointOpenFlag endpoint_open = make_endpoint_open_flag();
    std::unique_ptr<SessionController> controller;
};

// One page message, and the outcome of the request it starts (none: it must start no request).
struct Step {
    IpcMsg message;
    std::optional<Outcome> answer;
};

struct Scenario {
    const char* name;
    std::optional<Session> file;  // saved before start
    std::vector<Step> steps;
    std::vector<RequestObject> requests;
    std::vector<std::string> scripts;
    std::optional<Session> session_after;
    std::optional<Session> file_after;
};

const Session ANN{"ann@example.com", "tok-ann"};
const RequestObject RESTORE_ANN{{"a", "session"}, {"token", "tok-ann"}, {"want", "full"}};

TEST_F(ControllerTest, PageMessagesAndOutcomes) {
    const Scenario scenarios[] = {
        {"no file: ready shows an empty sign-in view", std::nullopt,
         {{msg("ready"), std::nullopt}},
         {}, {R"(window.cvLogin("", '', ''))"}, std::nullopt, std::nullopt},
        {"empty saved token: ready offers the saved e-mail", Session{"ann@example.com", ""},
         {{msg("ready"), std::nullopt}},
         {}, {R"(window.cvLogin("ann@example.com", '', ''))"}, std::nullopt, Session{"ann@example.com", ""}},
        {"restore fails, Retry sends the same token and succeeds", ANN,
         {{msg("ready"), Outcome{UserMessage{"Cannot reach the server."}}},
          {msg("recheck", "en"), Outcome{ok_reply("tok-2", "tools()")}}},
         {RESTORE_ANN, {{"a", "session"}, {"token", "tok-ann"}, {"want", "full"}}},
         {R"(window.cvBusy("Signing in…"))", R"(window.cvError("Cannot reach the server."))",
          R"(window.cvPick(""))"},
         Session{"ann@example.com", "tok-2"}, Session{"ann@example.com", "tok-2"}},
        {"lang EN (upper case) selects Chinese", ANN,
         {{msg("ready", "EN"), Outcome{ok_reply(std::nullopt, "tools()")}}},
         {RESTORE_ANN}, {R"(window.cvBusy("正在登入…"))", R"(window.cvPick(""))"}, ANN, ANN},
        {"an empty lang keeps the language chosen before", std::nullopt,
         {{msg("nothing", "zh"), std::nullopt}, {msg("logout"), std::nullopt}},
         {}, {R"(window.cvLogin("", "請先登入。", 'bad'))"}, std::nullopt, std::nullopt},
        {"play before any tools", ANN,
         {{msg("play", "en", "", "", OFFICIAL), std::nullopt}},
         {}, {R"(window.cvError("Please sign in first."))"}, ANN, ANN},
        {"sign-in ok with a token but no script keeps the session", std::nullopt,
         {{msg("login", "en", "bob@example.com", "pw"), Outcome{ok_reply("tok-bob", std::nullopt)}}},
         {{{"a", "login"}, {"email", "bob@example.com"}, {"password", "pw"}, {"want", "full"}}},
         {R"(window.cvError("The server did not provide the tools. Please try again later."))"},
         Session{"bob@example.com", "tok-bob"}, Session{"bob@example.com", "tok-bob"}},
        {"register asks for an account", std::nullopt,
         {{msg("register", "en", "cy@example.com", "pw2"), Outcome{refusal("email_taken", "Taken.")}}},
         {{{"a", "register"}, {"email", "cy@example.com"}, {"password", "pw2"}, {"want", "full"}}},
         {R"(window.cvError("Taken."))"}, std::nullopt, std::nullopt},
        {"bad_session ends the session but keeps the e-mail", ANN,
         {{msg("ready"), Outcome{refusal("bad_session", "Please sign in again.")}}},
         {RESTORE_ANN},
         {R"(window.cvBusy("Signing in…"))", R"(window.cvLogin("ann@example.com", "Please sign in again.", 'bad'))"},
         std::nullopt, Session{"ann@example.com", ""}},
        {"logged_out ends the session too", ANN,
         {{msg("ready"), Outcome{refusal("logged_out", "Signed out elsewhere.")}}},
         {RESTORE_ANN},
         {R"(window.cvBusy("Signing in…"))", R"(window.cvLogin("ann@example.com", "Signed out elsewhere.", 'bad'))"},
         std::nullopt, Session{"ann@example.com", ""}},
        {"other refusal codes keep the session", ANN,
         {{msg("ready"), Outcome{refusal("Bad_Session", "Slow down.")}}},
         {RESTORE_ANN}, {R"(window.cvBusy("Signing in…"))", R"(window.cvError("Slow down."))"}, ANN, ANN},
        {"a refusal that carries a token still saves it first", ANN,
         {{msg("recheck"), Outcome{[] { Reply r = refusal("busy", "Later."); r.token = "tok-3"; return r; }()}}},
         {RESTORE_ANN}, {R"(window.cvError("Later."))"},
         Session{"ann@example.com", "tok-3"}, Session{"ann@example.com", "tok-3"}},
        {"logout offline still signs out", ANN,
         {{msg("logout"), Outcome{UserMessage{"No connection."}}}},
         {{{"a", "logout"}, {"token", "tok-ann"}}},
         {R"(window.cvLogin("ann@example.com", "Signed out.", 'ok'))"}, std::nullopt, Session{"ann@example.com", ""}},
        {"logout refused by the service still signs out", ANN,
         {{msg("logout"), Outcome{refusal("bad_session", "x")}}},
         {{{"a", "logout"}, {"token", "tok-ann"}}},
         {R"(window.cvLogin("ann@example.com", "Signed out.", 'ok'))"}, std::nullopt, Session{"ann@example.com", ""}},
        {"logout and recheck without a session", Session{"ann@example.com", ""},
         {{msg("logout"), std::nullopt}, {msg("recheck"), std::nullopt}},
         {},
         {R"(window.cvLogin("ann@example.com", "Please sign in first.", 'bad'))",
          R"(window.cvLogin("ann@example.com", "Please sign in first.", 'bad'))"},
         std::nullopt, Session{"ann@example.com", ""}},
        {"unknown and wrong-case types do nothing", ANN,
         {{msg("READY"), std::nullopt}, {msg("Login", "", "a@b", "c"), std::nullopt}, {msg(""), std::nullopt}},
         {}, {}, ANN, ANN},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        TearDown();
        SetUp();
        std::filesystem::remove_all(dir.path() / "roaming");
        web_view.scripts.clear();
        service = ScriptedService();
        start(sc.file);
        for (const Step& step : sc.steps) {
            if (step.answer) {
                page_answered(step.message, *step.answer);
            } else {
                std::uint64_t before = controller->requests_started();
                page(step.message);
                EXPECT_EQ(controller->requests_started(), before) << "no request expected for " << step.message.type;
            }
        }
        EXPECT_EQ(service.requests(), sc.requests);
        EXPECT_EQ(web_view.scripts, sc.scripts);
        EXPECT_EQ(controller->current_session(), sc.session_after);
        EXPECT_EQ(file_session(), sc.file_after);
        EXPECT_TRUE(web_view.navigations.empty());
    }
}

TEST_F(ControllerTest, TypicalRoadFromReadyToInjectedGamePage) {
    start(ANN);
    page_answered(msg("ready"), ok_reply("tok-new", "cvTools.start()", AppInfo{"0.5.0", "0.4.0", ""}));
    EXPECT_EQ(web_view.scripts,
              (std::vector<std::string>{R"(window.cvBusy("Signing in…"))",
                                        R"(window.cvPick("Version 0.5.0 is available. Please download it from the seller's website."))"}));
    EXPECT_EQ(file_session(), (Session{"ann@example.com", "tok-new"}));

    page(msg("play", "zh", "", "", OFFICIAL));
    const std::string game_url = "https://" + OFFICIAL + "/";
    EXPECT_EQ(web_view.navigations, std::vector<std::string>{game_url});

    // The web view's page-load hook, as start-up wires it.
    NavigationRules rules("corvane://localhost", [](std::string_view) {}, endpoint_open, game_page_loaded);
    web_view.scripts.clear();
    rules.on_page_load(LoadEvent::Started, game_url);
    handle(WakeUp{});
    EXPECT_TRUE(web_view.scripts.empty()) << "nothing before the load has finished";
    rules.on_page_load(LoadEvent::Finished, game_url);
    handle(WakeUp{});
    EXPECT_EQ(web_view.scripts, (std::vector<std::string>{R"(window.__cvLang="zh";)", "cvTools.start()"}));
    handle(WakeUp{});
    EXPECT_EQ(web_view.scripts.size(), 2u) << "one finished load injects once";

    // Loads that are not game pages do not inject; a reload or in-site navigation does, with the language of
    // that moment.
    for (std::string_view url : {"about:blank", "data:text/html,<p>x</p>", "blob:https://x/1"}) {
        rules.on_page_load(LoadEvent::Started, url);
        rules.on_page_load(LoadEvent::Finished, url);
        handle(WakeUp{});
    }
    EXPECT_EQ(web_view.scripts.size(), 2u);
    set_english(true);
    rules.on_page_load(LoadEvent::Started, "https://www." + OFFICIAL + "/market");
    rules.on_page_load(LoadEvent::Finished, "https://www." + OFFICIAL + "/market");
    handle(AppEvent{TitleChanged{"Game"}});
    EXPECT_EQ(web_view.scripts, (std::vector<std::string>{R"(window.__cvLang="zh";)", "cvTools.start()",
                                                          R"(window.__cvLang="en";)", "cvTools.start()"}));
    EXPECT_EQ(window.titles.back(), "Corvane \u2014 Game");
}

TEST_F(ControllerTest, PlayOpensOnlyAnExactGameSiteOnceToolsAreHeld) {
    start(ANN);
    page_answered(msg("ready"), ok_reply(std::nullopt, "t()"));
    std::string upper = OFFICIAL;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        std::string site;
        std::optional<std::string> url;
    } cases[] = {
        {OFFICIAL, "https://" + OFFICIAL + "/"},
        {PRIVATE, "https://" + PRIVATE + "/"},
        {upper, std::nullopt},
        {OFFICIAL + ".", std::nullopt},
        {"https://" + OFFICIAL + "/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site);
        web_view.navigations.clear();
        web_view.scripts.clear();
        page(msg("play", "en", "", "", c.site));
        if (c.url) {
            EXPECT_EQ(web_view.navigations, std::vector<std::string>{*c.url});
            EXPECT_TRUE(web_view.scripts.empty());
        } else {
            EXPECT_TRUE(web_view.navigations.empty());
            EXPECT_EQ(web_view.scripts, std::vector<std::string>{R"(window.cvError("Please sign in first."))"});
        }
    }
}

TEST_F(ControllerTest, OutcomeAfterTheGamePageLoadedChangesStateButCallsNoPageFunction) {
    start(ANN);
    page_answered(msg("ready"), ok_reply(std::nullopt, "old()"));
    page(msg("play", "en", "", "", OFFICIAL));
    endpoint_open->store(false);
    web_view.scripts.clear();

    // A Retry still in flight when the game page took over.
    service.answer(ok_reply("tok-late", "new()"));
    controller->start_request(RequestKind::Retry, "ann@example.com", RESTORE_ANN);
    deliver_next();
    EXPECT_TRUE(web_view.scripts.empty()) << "the game page must not receive start-page calls";
    EXPECT_EQ(file_session(), (Session{"ann@example.com", "tok-late"}));
    EXPECT_EQ(controller->current_session(), (Session{"ann@example.com", "tok-late"}));

    game_page_loaded->set();
    handle(WakeUp{});
    EXPECT_EQ(web_view.scripts, (std::vector<std::string>{R"(window.__cvLang="en";)", "new()"}));

    // A late sign-out result still forgets the token.
    web_view.scripts.clear();
    service.answer(UserMessage{"offline"});
    controller->start_request(RequestKind::SignOut, "ann@example.com", {{"a", "logout"}});
    deliver_next();
    EXPECT_TRUE(web_view.scripts.empty());
    EXPECT_EQ(file_session(), (Session{"ann@example.com", ""}));
}

// A service whose answers wait until the test opens each request's gate.
TEST_F(ControllerTest, OutcomesApplyInArrivalOrder) {
    auto first = std::make_shared<std::promise<void>>();
    auto second = std::make_shared<std::promise<void>>();
    std::shared_future<void> first_gate = first->get_future().share(), second_gate = second->get_future().share();
    // Each answer waits for its own gate; the e-mail tells the requests apart.
    controller = std::make_unique<SessionController>(SessionControllerParts{
        web_view, window, loop.proxy(), "Corvane", game_page_loaded, endpoint_open, std::nullopt, os,
        [first_gate, second_gate](RequestObject r) -> Outcome {
            bool is_first = r["email"] == "first@example.com";
            (is_first ? first_gate : second_gate).wait();
            return ok_reply("tok-" + r["email"], is_first ? "first()" : "second()");
        }});
    page(msg("login", "en", "first@example.com", "p"));
    page(msg("login", "en", "second@example.com", "p"));
    second->set_value();
    deliver_next();
    first->set_value();
    deliver_next();
    // The outcome that arrived last wins everywhere: current session, file, tools script.
    EXPECT_EQ(controller->current_session(), (Session{"first@example.com", "tok-first@example.com"}));
    EXPECT_EQ(file_session(), (Session{"first@example.com", "tok-first@example.com"}));
    game_page_loaded->set();
    web_view.scripts.clear();
    handle(WakeUp{});
    EXPECT_EQ(web_view.scripts.back(), "first()");
}

TEST_F(ControllerTest, EveryEventSetsTheWakeDeadlineAndCloseExits) {
    start();
    const LoopEvent events[] = {WakeUp{}, AppEvent{TitleChanged{"x"}}, AppEvent{PageMessage{msg("zzz")}}};
    for (const LoopEvent& e : events) {
        Clock::time_point before = Clock::now();
        ControlFlow flow = handle(e);
        EXPECT_EQ(flow.kind, ControlFlow::Kind::WaitUntil);
        EXPECT_GE(flow.deadline, before + CONTROLLER_WAKE_INTERVAL);
        EXPECT_LE(flow.deadline, Clock::now() + CONTROLLER_WAKE_INTERVAL);
    }
    // Injection runs at the start of every event, the close request included.
    page_answered(msg("login", "en", "a@b", "p"), ok_reply("t", "s()"));
    game_page_loaded->set();
    web_view.scripts.clear();
    ControlFlow flow = handle(CloseRequested{});
    EXPECT_TRUE(flow.exiting());
    EXPECT_EQ(flow.exit_status, 0);
    EXPECT_EQ(web_view.scripts.size(), 2u);
}

TEST_F(ControllerTest, WorkerPostingAfterTheLoopEndedIsIgnored) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> gate = release->get_future().share();
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    controller = std::make_unique<SessionController>(SessionControllerParts{
        web_view, window, loop.proxy(), "Corvane", game_page_loaded, endpoint_open, std::nullopt, os,
        [gate, finished](RequestObject) -> Outcome {
            gate.wait();
            finished->set_value();
            return UserMessage{"late"};
        }});
    page(msg("login", "en", "a@b", "p"));
    EXPECT_TRUE(handle(CloseRequested{}).exiting());
    loop.queue().close();
    release->set_value();
    done.wait();
    EXPECT_FALSE(loop.next(std::chrono::seconds(1)).has_value());
}

TEST_F(ControllerTest, InjectionNeedsAFinishedLoadAndAHeldScript) {
    start();
    // A finished load before any script: consumed, nothing runs, and it does not carry over.
    game_page_loaded->set();
    handle(WakeUp{});
    EXPECT_TRUE(web_view.scripts.empty());
    page_answered(msg("login", "en", "a@b", "p"), ok_reply("t", "s()"));
    web_view.scripts.clear();
    handle(WakeUp{});
    EXPECT_TRUE(web_view.scripts.empty());
    // Two loads finishing between events count as one injection of the current script.
    game_page_loaded->set();
    game_page_loaded->set();
    handle(WakeUp{});
    handle(WakeUp{});
    EXPECT_EQ(web_view.scripts, (std::vector<std::string>{R"(window.__cvLang="en";)", "s()"}));
}

TEST_F(ControllerTest, TitleAndAttention) {
    const struct {
        const char* name;
        bool delivered;
        std::string title;
        bool active, minimised;
        std::string window_title;
        int attention;
    } cases[] = {
        {"before tools the page title is hidden", false, "Game", false, false, "Corvane", 0},
        {"after tools it follows the base title", true, "Game", true, false, "Corvane \u2014 Game", 0},
        {"marker while in front: no flash", true, "\u2605 3", true, false, "Corvane \u2014 \u2605 3", 0},
        {"marker while elsewhere flashes", true, "\u2605 3", false, false, "Corvane \u2014 \u2605 3", 1},
        {"marker while minimised flashes", true, "\u2605 3", true, true, "Corvane \u2014 \u2605 3", 1},
        {"marker between words, before tools", false, "Market \u2605 sold", false, false, "Corvane", 1},
        {"a white star is not the marker", true, "\u2606 3", false, false, "Corvane \u2014 \u2606 3", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window = FakeWindow();
        service = ScriptedService();
        start();
        if (c.delivered) page_answered(msg("login", "en", "a@b", "p"), ok_reply(std::nullopt, "s()"));
        window.active = c.active;
        window.minimised = c.minimised;
        handle(AppEvent{TitleChanged{c.title}});
        EXPECT_EQ(window.titles, std::vector<std::string>{c.window_title});
        EXPECT_EQ(window.attention_requests, c.attention);
    }
}

TEST(Version, ParseVersion) {
    const struct {
        std::string_view text;
        std::vector<std::uint32_t> parts;
    } cases[] = {
        {"0.4.7", {0, 4, 7}},       {"", {0}},          {"1.", {1, 0}},       {".", {0, 0}},
        {"+2.+0", {2, 0}},          {"++2", {0}},       {"+", {0}},           {"-1", {0}},
        {"4294967295", {4294967295u}}, {"4294967296", {0}}, {"0.4.x", {0, 4, 0}}, {" 1", {0}},
        {"007.1", {7, 1}},          {"1e3", {0}},       {"１", {0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.parts) << c.text;
}

TEST(Version, Notice) {
    ASSERT_EQ(build::PROGRAM_VERSION, "0.4.7");
    const struct {
        AppInfo app;
        bool english;
        std::string notice;
    } cases[] = {
        {{"0.4.7", "", "https://x"}, true, ""},
        {{"0.4.6", "", ""}, true, ""},
        {{"0.4.x", "", ""}, true, ""},
        {{"", "", ""}, true, ""},
        {{"0.4.10", "", ""}, true, "Version 0.4.10 is available. Please download it from the seller's website."},
        {{"0.4.7.0", "", ""}, true, "Version 0.4.7.0 is available. Please download it from the seller's website."},
        {{"1", "", "https://shop.example/{}"}, true,
         "Version 1 is available. Please download it from the seller's website: https://shop.example/{}."},
        {{"0.5.0", "", "https://shop.example"}, false, "有新版本 0.5.0，請到賣家網站下載：https://shop.example"},
        {{"+0.5", "", ""}, false, "有新版本 +0.5，請到賣家網站下載"},
    };
    for (const auto& c : cases) {
        set_english(c.english);
        EXPECT_EQ(version_notice(c.app), c.notice) << c.app.latest;
    }
    set_english(true);
}

TEST(PageCall, ArgumentsAreJsonStringLiterals) {
    EXPECT_EQ(page_call("window.cvLogin({}, {}, 'bad')", {"a\"b\\c", "line\nnext\t\x01 {}"}),
              R"(window.cvLogin("a\"b\\c", "line\nnext\t\u0001 {}", 'bad'))");
    EXPECT_EQ(page_call("window.cvError({})", {"請先登入。</script>\u2028"}),
              "window.cvError(\"請先登入。</script>\u2028\")");
}

}  // namespace
}  // namespace corvane
