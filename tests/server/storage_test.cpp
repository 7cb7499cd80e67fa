// The one storage interface against both back ends: SQLite always, PostgreSQL when the suite started one.
#include "server/service/storage.h"

#include <thread>
#include <vector>

#include "test_support.h"

namespace corvane::server {
namespace {

using testing::TempDir;
using testing::unique_email;

class StorageTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "postgres") {
            CORVANE_NEED_POSTGRES();
            m_location = testing::postgres_uri();
        } else {
            m_location = "sqlite:" + m_dir.file("service.db");
        }
        auto opened = open_storage(m_location, 8);
        ASSERT_TRUE(opened) << opened.error().what;
        m_storage = std::move(*opened);
    }
    Storage& db() { return *m_storage; }

    TempDir m_dir;
    std::string m_location;
    std::unique_ptr<Storage> m_storage;
};

TEST_P(StorageTest, AccountsAreUniqueByKeyAndKeepTheirFirstForm) {
    std::string key = unique_email("first");
    auto none = db().find_account(key);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto created = db().create_account(key, "First.Form@Example.com", "hash-1", 1000);
    ASSERT_TRUE(created) << created.error().what;
    EXPECT_EQ(*created, Created::Yes);
    auto again = db().create_account(key, "other form", "hash-2", 2000);
    ASSERT_TRUE(again) << again.error().what;
    EXPECT_EQ(*again, Created::EmailTaken);

    auto found = db().find_account(key);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->email, "First.Form@Example.com");
    EXPECT_EQ((*found)->password_hash, "hash-1");
}

// Whatever a client sends travels as a bound parameter and comes back byte for byte.
TEST_P(StorageTest, HostileTextIsStoredVerbatim) {
    const std::string texts[] = {
        "x'); DROP TABLE accounts; --" + unique_email("a"),
        "\" OR 1=1 --" + unique_email("b"),
        "$1 $2 ? :name @p" + unique_email("c"),
        "中文 🦊 \\ \t" + unique_email("d"),
    };
    for (const auto& text : texts) {
        auto created = db().create_account(text, text, text, 1);
        ASSERT_TRUE(created) << text << ": " << created.error().what;
        EXPECT_EQ(*created, Created::Yes) << text;
        auto found = db().find_account(text);
        ASSERT_TRUE(found && *found) << text;
        EXPECT_EQ((*found)->email, text);
        EXPECT_EQ((*found)->password_hash, text);
    }
    auto still = db().find_account(texts[0]);
    EXPECT_TRUE(still && *still) << "the accounts table must still be there";
}

TEST_P(StorageTest, SessionLifecycle) {
    std::string key = unique_email("sessions");
    ASSERT_TRUE(db().create_account(key, key, "h", 1));
    std::string live = "live-" + key, old = "old-" + key;

    auto missing = db().find_session(live);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    ASSERT_TRUE(db().create_session(live, key, 100, 5000));
    ASSERT_TRUE(db().create_session(old, key, 100, 200));
    auto found = db().find_session(live);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->email_key, key);
    EXPECT_EQ((*found)->expires_ms, 5000);
    EXPECT_FALSE((*found)->ended_ms);

    ASSERT_TRUE(db().end_session(live, 300));
    ASSERT_TRUE(db().end_session(live, 400));  // a second sign-out keeps the first end time
    auto ended = db().find_session(live);
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->ended_ms, std::optional<std::int64_t>(300));

    auto purged = db().purge_sessions(1000);
    ASSERT_TRUE(purged);
    EXPECT_GE(*purged, 1);
    auto gone = db().find_session(old);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    auto kept = db().find_session(live);
    EXPECT_TRUE(kept && *kept);
}

TEST_P(StorageTest, SessionForUnknownAccountIsRefused) {
    EXPECT_FALSE(db().create_session("orphan-" + unique_email("x"), unique_email("nobody"), 1, 2));
}

// Sixteen registrations of one address at once, each on its own connection: exactly one wins.
TEST_P(StorageTest, ConcurrentCreationHasOneWinner) {
    std::string key = unique_email("race");
    std::atomic<int> won{0}, taken{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            auto r = db().create_account(key, key, "h" + std::to_string(i), i);
            if (!r)
                ++failed;
            else if (*r == Created::Yes)
                ++won;
            else
                ++taken;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(taken.load(), 15);
    EXPECT_EQ(failed.load(), 0);
}

TEST_P(StorageTest, CommittedRowsSurviveReopening) {
    std::string key = unique_email("durable");
    ASSERT_TRUE(db().create_account(key, key, "h", 1));
    ASSERT_TRUE(db().create_session("t-" + key, key, 1, 99));
    m_storage.reset();
    auto reopened = open_storage(m_location, 2);
    ASSERT_TRUE(reopened) << reopened.error().what;
    auto account = (*reopened)->find_account(key);
    EXPECT_TRUE(account && *account);
    auto session = (*reopened)->find_session("t-" + key);
    EXPECT_TRUE(session && *session);
}

// A rehash at sign-in replaces only the hash it read; a change made meanwhile stays.
TEST_P(StorageTest, PasswordHashUpdateIsConditional) {
    std::string key = unique_email("rehash");
    ASSERT_TRUE(db().create_account(key, key, "hash-1", 1));
    const struct {
        const char* key_suffix;
        const char* old_hash;
        const char* new_hash;
        bool replaced;
        const char* after;
    } cases[] = {
        {"", "hash-0", "hash-2", false, "hash-1"},
        {"", "hash-1", "hash-2", true, "hash-2"},
        {"", "hash-1", "hash-3", false, "hash-2"},
        {".other", "hash-2", "hash-4", false, "hash-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.old_hash) + " -> " + c.new_hash);
        auto updated = db().update_password_hash(key + c.key_suffix, c.old_hash, c.new_hash);
        ASSERT_TRUE(updated) << updated.error().what;
        EXPECT_EQ(*updated, c.replaced);
        auto found = db().find_account(key);
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((*found)->password_hash, c.after);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST(OpenStorage, RefusesUnknownLocationsAndUnreachableServers) {
    EXPECT_FALSE(open_storage("mysql://x", 1));
    EXPECT_FALSE(open_storage("/plain/path.db", 1));
    EXPECT_FALSE(open_storage("sqlite:/nonexistent-dir/for/sure/x.db", 1));
    // Port 1 on loopback: nothing listens, the connection is refused at once.
    EXPECT_FALSE(open_storage("postgresql://nobody@127.0.0.1:1/none?connect_timeout=2", 1));
}

}  // namespace
}  // namespace corvane::server
