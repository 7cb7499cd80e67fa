// The sign-in state machine: page messages, the requests they start and what each outcome does.
#include "session/session_controller.h"

#include <gtest/gtest.h>

#include <future>

#include "controller_fixture.h"
#include "corvane/build_config.h"

namespace corvane {
namespace {

using testing_support::ANN;
using testing_support::ControllerTest;
using testing_support::msg;
using testing_support::ok_reply;
using testing_support::refusal;
using testing_support::RESTORE_ANN;
using testing_support::ScriptedService;

// Passed as the last argument of msg in the play case. The helper takes its language second,
// msg(type, lang, e-mail, password, ...), while a bare IpcMsg lists it fourth.
const std::string OFFICIAL(build::OFFICIAL_SITE);

// One page message, and the outcome of the request it starts (none: it must start no request).
struct Step {
    IpcMsg message;
    // Decides how the loop drives the step: a value goes through page_answered, an empty one is
    // sent alone and checked against the request counter.
    std::optional<Outcome> answer;
};

// One row: a starting file, the steps to play, and the full state expected afterwards. The
// requests and scripts are compared as whole lists, so an extra, missing or reordered entry fails
// the row.
struct Scenario {
    const char* name;
    // Three starting points matter here: no file at all, a file with an empty token (an e-mail but
    // no session), and a file with a usable token.
    std::optional<Session> file;  // saved before start
    std::vector<Step> steps;
    std::vector<RequestObject> requests;
    std::vector<std::string> scripts;
    std::optional<Session> session_after;
    std::optional<Session> file_after;
};

// Plays each row on a controller started afresh. Two rules are easy to miss in the table: a
// restore begun by "ready" shows cvBusy first, while one begun by "recheck" does not, and a new
// token in a reply replaces the old one both in memory and in the file.
TEST_F(ControllerTest, PageMessagesAndOutcomes) {
    const Scenario scenarios[] = {
        {"no file: ready shows an empty sign-in view",
         std::nullopt,
         {{msg("ready"), std::nullopt}},
         {},
         {R"(window.cvLogin("", '', ''))"},
         std::nullopt,
         std::nullopt},
        {"empty saved token: ready offers the saved e-mail",
         Session{"ann@example.com", ""},
         {{msg("ready"), std::nullopt}},
         {},
         {R"(window.cvLogin("ann@example.com", '', ''))"},
         std::nullopt,
         Session{"ann@example.com", ""}},
        {"restore fails, Retry sends the same token and succeeds",
         ANN,
         {{msg("ready"), Outcome{UserMessage{"Cannot reach the server."}}},
          {msg("recheck", "en"), Outcome{ok_reply("tok-2", "tools()")}}},
         {RESTORE_ANN, {{"a", "session"}, {"token", "tok-ann"}, {"want", "full"}}},
         {R"(window.cvBusy("Signing in…"))", R"(window.cvError("Cannot reach the server."))",
          R"(window.cvPick(""))"},
         Session{"ann@example.com", "tok-2"},
         Session{"ann@example.com", "tok-2"}},
        {"lang EN (upper case) selects Chinese",
         ANN,
         {{msg("ready", "EN"), Outcome{ok_reply(std::nullopt, "tools()")}}},
         {RESTORE_ANN},
         {R"(window.cvBusy("正在登入…"))", R"(window.cvPick(""))"},
         ANN,
         ANN},
        {"an empty lang keeps the language chosen before",
         std::nullopt,
         {{msg("nothing", "zh"), std::nullopt}, {msg("logout"), std::nullopt}},
         {},
         {R"(window.cvLogin("", "請先登入。", 'bad'))"},
         std::nullopt,
         std::nullopt},
        {"play before any tools",
         ANN,
         {{msg("play", "en", "", "", OFFICIAL), std::nullopt}},
         {},
         {R"(window.cvError("Please sign in first."))"},
         ANN,
         ANN},
        {"sign-in ok with a token but no script keeps the session",
         std::nullopt,
         {{msg("login", "en", "bob@example.com", "pw"), Outcome{ok_reply("tok-bob", std::nullopt)}}},
         {{{"a", "login"}, {"email", "bob@example.com"}, {"password", "pw"}, {"want", "full"}}},
         {R"(window.cvError("The server did not provide the tools. Please try again later."))"},
         Session{"bob@example.com", "tok-bob"},
         Session{"bob@example.com", "tok-bob"}},
        {"register asks for an account",
         std::nullopt,
         {{msg("register", "en", "cy@example.com", "pw2"), Outcome{refusal("email_taken", "Taken.")}}},
         {{{"a", "register"}, {"email", "cy@example.com"}, {"password", "pw2"}, {"want", "full"}}},
         {R"(window.cvError("Taken."))"},
         std::nullopt,
         std::nullopt},
        {"bad_session ends the session but keeps the e-mail",
         ANN,
         {{msg("ready"), Outcome{refusal("bad_session", "Please sign in again.")}}},
         {RESTORE_ANN},
         {R"(window.cvBusy("Signing in…"))",
          R"(window.cvLogin("ann@example.com", "Please sign in again.", 'bad'))"},
         std::nullopt,
         Session{"ann@example.com", ""}},
        {"logged_out ends the session too",
         ANN,
         {{msg("ready"), Outcome{refusal("logged_out", "Signed out elsewhere.")}}},
         {RESTORE_ANN},
         {R"(window.cvBusy("Signing in…"))",
          R"(window.cvLogin("ann@example.com", "Signed out elsewhere.", 'bad'))"},
         std::nullopt,
         Session{"ann@example.com", ""}},
        {"other refusal codes keep the session",
         ANN,
         {{msg("ready"), Outcome{refusal("Bad_Session", "Slow down.")}}},
         {RESTORE_ANN},
         {R"(window.cvBusy("Signing in…"))", R"(window.cvError("Slow down."))"},
         ANN,
         ANN},
        {"a refusal that carries a token still saves it first",
         ANN,
         {{msg("recheck"), Outcome{[] {
               // The token is set by hand on a refusal with a code that does not end the session.
               // The page must get only the error, yet tok-3 has to replace tok-ann in the session
               // and the file.
               Reply r = refusal("busy", "Later.");
               r.token = "tok-3";
               return r;
           }()}}},
         {RESTORE_ANN},
         {R"(window.cvError("Later."))"},
         Session{"ann@example.com", "tok-3"},
         Session{"ann@example.com", "tok-3"}},
        {"logout offline still signs out",
         ANN,
         {{msg("logout"), Outcome{UserMessage{"No connection."}}}},
         {{{"a", "logout"}, {"token", "tok-ann"}}},
         {R"(window.cvLogin("ann@example.com", "Signed out.", 'ok'))"},
         std::nullopt,
         Session{"ann@example.com", ""}},
        {"logout refused by the service still signs out",
         ANN,
         {{msg("logout"), Outcome{refusal("bad_session", "x")}}},
         {{{"a", "logout"}, {"token", "tok-ann"}}},
         {R"(window.cvLogin("ann@example.com", "Signed out.", 'ok'))"},
         std::nullopt,
         Session{"ann@example.com", ""}},
        {"logout and recheck without a session",
         Session{"ann@example.com", ""},
         {{msg("logout"), std::nullopt}, {msg("recheck"), std::nullopt}},
         {},
         {R"(window.cvLogin("ann@example.com", "Please sign in first.", 'bad'))",
          R"(window.cvLogin("ann@example.com", "Please sign in first.", 'bad'))"},
         std::nullopt,
         Session{"ann@example.com", ""}},
        {"unknown and wrong-case types do nothing",
         ANN,
         {{msg("READY"), std::nullopt},
          {msg("Login", "", "a@b", "c"), std::nullopt},
          {msg(""), std::nullopt}},
         {},
         {},
         ANN,
         ANN},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        // GoogleTest sets the fixture up once per test, not once per row, so each row tears it
        // down and builds it again. The calls stay paired: the framework's own SetUp is matched by
        // the first TearDown here, and the last SetUp by the framework's TearDown.
        TearDown();
        SetUp();
        // Clears what the row before may have saved. Without this a row with no starting file
        // could find an old session and send a restore request.
        std::filesystem::remove_all(dir.path() / "roaming");
        web_view.scripts.clear();
        // Replaces the script and the recorded requests before start, so that service.requests()
        // below holds this row's requests alone.
        service = ScriptedService();
        start(sc.file);
        for (const Step& step : sc.steps) {
            if (step.answer) {
                page_answered(step.message, *step.answer);
            } else {
                // Read anew for each step, because the steps before it in the same row may have
                // started requests of their own.
                std::uint64_t before = controller->requests_started();
                page(step.message);
                EXPECT_EQ(controller->requests_started(), before)
                    << "no request expected for " << step.message.type;
            }
        }
        EXPECT_EQ(service.requests(), sc.requests);
        EXPECT_EQ(web_view.scripts, sc.scripts);
        EXPECT_EQ(controller->current_session(), sc.session_after);
        // Checked apart from the session in memory, because a change could reach one and not the
        // other.
        EXPECT_EQ(file_session(), sc.file_after);
        // Holds for every row, the one that asks to play the official site before any tools have
        // arrived included.
        EXPECT_TRUE(web_view.navigations.empty());
    }
}

// A service whose answers wait until the test opens each request's gate.
TEST_F(ControllerTest, OutcomesApplyInArrivalOrder) {
    // The promises are shared so that the test and the waiting side can both reach them; the
    // shared futures can be copied into the callable, which a plain future would not allow.
    auto first = std::make_shared<std::promise<void>>();
    auto second = std::make_shared<std::promise<void>>();
    std::shared_future<void> first_gate = first->get_future().share(),
                             second_gate = second->get_future().share();
    // Each answer waits for its own gate; the e-mail tells the requests apart.
    start_with([first_gate, second_gate](ServiceRequest request) -> Outcome {
        // Throws if the request is not a login, so this service suits only tests that send nothing
        // else.
        const std::string email = std::get<LoginRequest>(request).email;
        bool is_first = email == "first@example.com";
        (is_first ? first_gate : second_gate).wait();
        // Token and script both name their request, so the checks below can tell which of the two
        // outcomes took effect.
        return ok_reply("tok-" + email, is_first ? "first()" : "second()");
    });
    page(msg("login", "en", "first@example.com", "p"));
    page(msg("login", "en", "second@example.com", "p"));
    // The second gate opens while the first is still shut, so the first delivery cannot be the
    // first request's answer. The arrival order is therefore second, then first, the reverse of
    // the order in which the page asked.
    second->set_value();
    deliver_next();
    first->set_value();
    deliver_next();
    // The outcome that arrived last wins everywhere: current session, file, tools script.
    EXPECT_EQ(controller->current_session(), (Session{"first@example.com", "tok-first@example.com"}));
    EXPECT_EQ(file_session(), (Session{"first@example.com", "tok-first@example.com"}));
    game_page_finished();
    // Cleared after the page has finished, so that the last script seen below comes from the
    // wake-up.
    web_view.scripts.clear();
    handle(WakeUp{});
    EXPECT_EQ(web_view.scripts.back(), "first()");
}

// Checks the control flow handle returns: an ordinary event must ask to be woken one interval
// later, and a close must end the loop with status 0.
TEST_F(ControllerTest, EveryEventSetsTheWakeDeadlineAndCloseExits) {
    start();
    const LoopEvent events[] = {WakeUp{}, AppEvent{TitleChanged{"x"}}, AppEvent{PageMessage{msg("zzz")}}};
    for (const LoopEvent& e : events) {
        // The clock is read on both sides of handle, which brackets the deadline without knowing
        // the exact moment it was computed. If the readings are 100 and 103, it must lie from 100
        // to 103 plus the interval.
        Clock::time_point before = Clock::now();
        ControlFlow flow = handle(e);
        EXPECT_EQ(flow.kind, ControlFlow::Kind::WaitUntil);
        EXPECT_GE(flow.deadline, before + CONTROLLER_WAKE_INTERVAL);
        EXPECT_LE(flow.deadline, Clock::now() + CONTROLLER_WAKE_INTERVAL);
    }
    // Injection runs at the start of every event, the close request included.
    page_answered(msg("login", "en", "a@b", "p"), ok_reply("t", "s()"));
    game_page_finished();
    web_view.scripts.clear();
    ControlFlow flow = handle(CloseRequested{});
    EXPECT_TRUE(flow.exiting());
    EXPECT_EQ(flow.exit_status, 0);
    // The sign-in left a tools script waiting for the game page, so two scripts after the clear
    // show that injection ran although the event was a close.
    EXPECT_EQ(web_view.scripts.size(), 2u);
}

// Holds a request open past the end of the loop, then lets its worker finish into a closed queue.
TEST_F(ControllerTest, WorkerPostingAfterTheLoopEndedIsIgnored) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> gate = release->get_future().share();
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    start_with([gate, finished](ServiceRequest) -> Outcome {
        gate.wait();
        // Signalled before the return, so done means only that the worker has passed the gate. Its
        // outcome is posted some time after that.
        finished->set_value();
        return UserMessage{"late"};
    });
    page(msg("login", "en", "a@b", "p"));
    EXPECT_TRUE(handle(CloseRequested{}).exiting());
    // Closing the queue before opening the gate makes the order certain: the worker cannot post
    // until the queue is already closed.
    loop.queue().close();
    release->set_value();
    done.wait();
    // The timeout leaves the worker time to post after done was signalled; an event arriving
    // within that second would fail the test.
    EXPECT_FALSE(loop.next(std::chrono::seconds(1)).has_value());
}

// A save waits for the keyring on a worker of its own, never on the loop, and the file only moves forward:
// a save that finishes late never lands over a later save or a sign-out.
TEST_F(ControllerTest, SavesRunOffTheLoopAndNeverOvertakeALaterWrite) {
    enum class Then { SignOut, LaterSave };
    const struct {
        const char* name;
        Then then;
        // Expected twice: while the slow save is blocked, and again after it has been let go.
        std::optional<Session>
            file_while_waiting;  // once the later write is done, the slow save still waiting
    } cases[] = {
        {"signed out while the save waits", Then::SignOut, Session{"slow@example.com", ""}},
        {"another account saved meanwhile", Then::LaterSave, Session{"fast@example.com", "tok-fast"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second case must not inherit the first one's file, since the check below expects no
        // file while the first save waits.
        std::filesystem::remove_all(dir.path() / "roaming");
        auto keyring = std::make_shared<std::promise<void>>();
        std::shared_future<void> unlocked = keyring->get_future().share();
        // Blocks by secret, not by call count: tok-slow waits for the promise while tok-fast
        // passes straight through, which lets the later save overtake the earlier one.
        os.before_protect = [unlocked](std::string_view secret) {
            if (secret == "tok-slow") unlocked.wait();
        };
        start();
        page_answered(msg("login", "en", "slow@example.com", "p"), ok_reply("tok-slow", "s()"));
        // The loop went on: the page has its answer and the save is still waiting for the keyring.
        EXPECT_EQ(web_view.scripts.back(), R"(window.cvPick(""))");
        EXPECT_TRUE(controller->saving());
        // Nothing is written before the token has been protected, so a waiting save leaves no
        // file, not even one with the e-mail alone.
        EXPECT_FALSE(os.read_file(session_path(os)).has_value());
        // Both branches write after the slow save began and before it can finish. The sign-out has
        // its result in the file at once; the second sign-in saves on a worker and needs the wait
        // below.
        if (c.then == Then::SignOut)
            page_answered(msg("logout"), ok_reply(std::nullopt, std::nullopt));
        else
            page_answered(msg("login", "en", "fast@example.com", "p"), ok_reply("tok-fast", "s()"));
        if (c.then == Then::LaterSave) {
            // The later save's own end; the slow one cannot end yet.
            std::optional<AppEvent> saved = loop.next();
            EXPECT_TRUE(saved && std::holds_alternative<SessionSaved>(*saved));
            if (saved) handle(std::move(*saved));
        }
        EXPECT_EQ((Session{saved_email(os), load_session(os).value_or(Session{}).token}),
                  *c.file_while_waiting);
        // Only now can the slow save go on. It has to notice that a later write took place and
        // leave the file alone.
        keyring->set_value();
        EXPECT_EQ(file_session(), c.file_while_waiting) << "the slow save landed over a later write";
        // The hook holds this round's future; the next case installs its own before any save
        // starts.
        os.before_protect = nullptr;
    }
}

// The text is split at dots and each part read on its own. A part may have one leading plus and
// must otherwise be plain digits that fit 32 bits, or it counts as 0 without spoiling its
// neighbours: "0.4.x" gives {0, 4, 0}. An empty part counts too, so "1." has two parts and "" has
// one.
TEST(Version, ParseVersion) {
    const struct {
        std::string_view text;
        std::vector<std::uint32_t> parts;
    } cases[] = {
        {"0.4.7", {0, 4, 7}},
        {"", {0}},
        {"1.", {1, 0}},
        {".", {0, 0}},
        {"+2.+0", {2, 0}},
        {"++2", {0}},
        {"+", {0}},
        {"-1", {0}},
        {"4294967295", {4294967295u}},
        {"4294967296", {0}},
        {"0.4.x", {0, 4, 0}},
        {" 1", {0}},
        {"007.1", {7, 1}},
        {"1e3", {0}},
        {"１", {0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.parts) << c.text;
}

// Versions relative to the launcher's own, so the table holds for whatever version it is built as.
TEST(Version, Notice) {
    using testing_support::newer_program_version;
    using testing_support::program_version_with_last;
    const std::string own(build::PROGRAM_VERSION);
    const std::vector<std::uint32_t> parts = parse_version(own);
    // Also works without a dot: rfind then gives npos, adding 1 wraps to 0, and the whole text is
    // the last part.
    const std::string last = own.substr(own.rfind('.') + 1);
    // Fails for a last part such as "07", which parses to 7 and prints as "7". The rows that build
    // versions from the last part would then not mean what they say.
    ASSERT_EQ(std::to_string(parts.back()), last) << "the tables below need a plain number as the last part";
    const std::string newer = newer_program_version();
    // One more digit in the last part: newer as a number although "10" sorts before "7" as text.
    const std::string more_digits = program_version_with_last("1" + std::string(last.size(), '0'));
    const std::string in_english = " is available. Please download it from the seller's website";

    struct Case {
        const char* proves;
        AppInfo app;
        bool english;
        // Empty when no notice is due; otherwise the complete text, with the version and link
        // exactly as received.
        std::string notice;
    };
    // A vector, because one more case is appended below when a lower version exists.
    std::vector<Case> cases = {
        {"the same version is not newer, a link or not", {own, "", "https://x"}, true, ""},
        {"a part that is not a number counts as 0", {program_version_with_last("x"), "", ""}, true, ""},
        {"the empty text is version 0", {"", "", ""}, true, ""},
        {"one above is newer", {newer, "", ""}, true, "Version " + newer + in_english + "."},
        {"parts compare as numbers",
         {more_digits, "", ""},
         true,
         "Version " + more_digits + in_english + "."},
        {"a longer list with an equal prefix is newer",
         {own + ".0", "", ""},
         true,
         "Version " + own + ".0" + in_english + "."},
        {"a shorter list with a larger first part is newer; the link is kept as received",
         {std::to_string(parts.front() + 1), "", "https://shop.example/{}"},
         true,
         "Version " + std::to_string(parts.front() + 1) + in_english + ": https://shop.example/{}."},
        {"the Chinese notice and link part",
         {newer, "", "https://shop.example"},
         false,
         "有新版本 " + newer + "，請到賣家網站下載：https://shop.example"},
        {"one leading + is allowed; the version is shown as received",
         {"+" + newer, "", ""},
         false,
         "有新版本 +" + newer + "，請到賣家網站下載"},
    };
    // The next lower version, when there is one: the last non-zero part one down.
    std::vector<std::uint32_t> lower = parts;
    // Goes from the last part towards the first, skipping zeros, since an unsigned 0 would wrap
    // when lowered. 0.4.7 becomes 0.4.6 and 1.2.0 becomes 1.1.0; a version of zeros alone adds no
    // case.
    for (auto it = lower.rbegin(); it != lower.rend(); ++it) {
        if (*it == 0) continue;
        --*it;
        std::string text;
        for (std::uint32_t p : lower) text += (text.empty() ? "" : ".") + std::to_string(p);
        cases.push_back({"an older version is not newer", {text, "", ""}, true, ""});
        // Lowers one part only; going on would change the parts before it as well.
        break;
    }
    for (const Case& c : cases) {
        set_english(c.english);
        EXPECT_EQ(version_notice(c.app), c.notice) << c.proves << ": " << c.app.latest;
    }
    // The language is shared state that outlives this test, so it is put back to English after the
    // Chinese rows.
    set_english(true);
}

}  // namespace
}  // namespace corvane
