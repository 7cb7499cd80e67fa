// Needs a real Secret Service: tests/suites/35-keyring.sh runs each group in the environment it names
// (a private D-Bus session with an unlocked gnome-keyring, the same keyring locked, no bus, a mute bus).
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "platform/fake/fake_platform.h"
#include "platform/linux/store/linux_store.h"
#include "session/session_store.h"

namespace corvane::platform {
namespace {

std::filesystem::path home() {
    const char* h = std::getenv("HOME");
    return h ? std::filesystem::path(h) : std::filesystem::temp_directory_path();
}
std::filesystem::path lock_path() { return home() / "keyring-test.lock"; }

// The protector's schema, as libsecret takes it.
const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = TOKEN_KEY_SCHEMA.name;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = TOKEN_KEY_SCHEMA.attribute;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// The key items as the keyring lists them: every item of our schema, locked or not.
int key_items() {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>(TOKEN_KEY_SCHEMA.attribute),
                        const_cast<char*>(TOKEN_KEY_SCHEMA.value));
    GError* error = nullptr;
    GList* items =
        secret_service_search_sync(nullptr, key_schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return -1;
    }
    int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return n;
}

void clear_key_items() {
    GError* error = nullptr;
    secret_password_clear_sync(key_schema(), nullptr, &error, TOKEN_KEY_SCHEMA.attribute,
                               TOKEN_KEY_SCHEMA.value, nullptr);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
}

// The session store over real files with the real protection; everything else from the fake.
class KeyringOs : public FakeOs {
public:
    KeyringOs() : FakeOs(home() / "corvane-run"), m_protector(lock_path()) {}
    std::optional<std::string> protect(std::string_view secret) override {
        return m_protector.protect(secret);
    }
    Unprotected unprotect(std::string_view blob) override { return m_protector.unprotect(blob); }

private:
    SecretServiceProtector m_protector;
};

const Session SAVED{"keyring@example.com", "tok-\u2605-\u4e2d-0123456789abcdef"};

// A blob this user's key made in an earlier run, taken from the session file.
std::string saved_blob() {
    KeyringOs os;
    std::optional<std::string> text = os.read_file(session_path(os));
    EXPECT_TRUE(text.has_value()) << "run RealRun.SaveForNextRun first";
    std::string marker = "\"token\":\"";
    size_t at = text ? text->find(marker) : std::string::npos;
    if (at == std::string::npos) return {};
    std::string token = text->substr(at + marker.size(), text->size() - at - marker.size() - 2);
    return base64::decode(token).value_or("");
}

TEST(KeyringUnlocked, TwoCopiesCreatingTheKeyAtOnceEndWithOne) {
    clear_key_items();
    ASSERT_EQ(key_items(), 0);
    constexpr int COPIES = 4;
    std::barrier start(COPIES);
    std::vector<std::optional<std::string>> blobs(COPIES);
    std::vector<std::thread> copies;
    for (int i = 0; i < COPIES; ++i) {
        copies.emplace_back([&, i] {
            SecretServiceProtector protector(lock_path());  // separate protectors: separate lock-file handles
            start.arrive_and_wait();
            blobs[static_cast<size_t>(i)] = protector.protect("token-" + std::to_string(i));
        });
    }
    for (auto& t : copies) t.join();
    EXPECT_EQ(key_items(), 1);
    SecretServiceProtector reader(lock_path());
    for (int i = 0; i < COPIES; ++i) {
        ASSERT_TRUE(blobs[static_cast<size_t>(i)].has_value()) << i;
        Unprotected u = reader.unprotect(*blobs[static_cast<size_t>(i)]);
        EXPECT_EQ(u.status, UnprotectStatus::Opened);
        EXPECT_EQ(u.plaintext, "token-" + std::to_string(i));
    }
}

// The lock that serialises creating the key lives in the folder start-up hands down, asked for once; with
// no folder for it no key is made, since two copies could then make two.
TEST(KeyringUnlocked, TheKeyIsMadeOnlyWithAFolderForItsLock) {
    clear_key_items();
    SecretServiceProtector no_folder{SecretServiceProtector::LockFolder{}};
    EXPECT_FALSE(no_folder.protect("tok").has_value());
    EXPECT_EQ(key_items(), 0);

    const std::filesystem::path folder = home() / "lock-folder";
    std::filesystem::create_directories(folder);
    int asked = 0;
    SecretServiceProtector protector([&] {
        ++asked;
        return folder;
    });
    ASSERT_TRUE(protector.protect("tok").has_value());
    ASSERT_TRUE(protector.protect("tok").has_value());
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(std::filesystem::exists(folder / "keyring.lock"));
    EXPECT_EQ(key_items(), 1);
    // A key that exists is read without the folder.
    SecretServiceProtector reader{SecretServiceProtector::LockFolder{}};
    EXPECT_TRUE(reader.protect("tok").has_value());
}

TEST(KeyringUnlocked, RoundTripThroughAFreshProtector) {
    SecretServiceProtector writer(lock_path());
    const std::string secrets[] = {"t", "", std::string(5000, 'z'), "\u4e2d\u6587 \u2605",
                                   std::string("\xff\0bytes", 7)};
    for (const std::string& secret : secrets) {
        std::optional<std::string> blob = writer.protect(secret);
        ASSERT_TRUE(blob.has_value());
        EXPECT_EQ(blob->substr(0, PROTECTED_BLOB_MARKER.size()), PROTECTED_BLOB_MARKER);
        EXPECT_EQ(base64::encode(*blob).substr(0, 8), "Q1ZTU3Yx");
        if (secret.size() >= 8) {  // a short secret may turn up in random bytes by chance
            EXPECT_EQ(blob->find(secret), std::string::npos) << "stored in clear";
        }
        EXPECT_NE(writer.protect(secret), blob) << "each seal takes a fresh nonce";
        SecretServiceProtector reader(lock_path());  // no cached key: asks the keyring
        Unprotected u = reader.unprotect(*blob);
        EXPECT_EQ(u.status, UnprotectStatus::Opened);
        EXPECT_EQ(u.plaintext, secret);
    }
    EXPECT_EQ(key_items(), 1);
}

TEST(KeyringUnlocked, AlteredBlobsAreRefused) {
    SecretServiceProtector protector(lock_path());
    std::optional<std::string> blob = protector.protect("tok-123");
    ASSERT_TRUE(blob.has_value());
    for (size_t i = 0; i < blob->size(); ++i) {
        std::string altered = *blob;
        altered[i] = static_cast<char>(altered[i] ^ 0x01);
        EXPECT_EQ(protector.unprotect(altered).status, UnprotectStatus::NotOurs) << "byte " << i;
    }
    EXPECT_EQ(protector.unprotect(blob->substr(0, blob->size() - 1)).status, UnprotectStatus::NotOurs);
    EXPECT_EQ(protector.unprotect(*blob + "x").status, UnprotectStatus::NotOurs);
}

TEST(RealRun, SaveForNextRun) {
    KeyringOs os;
    save_session(os, SAVED);
    std::optional<std::string> text = os.read_file(session_path(os));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find(SAVED.token), std::string::npos) << "the token must not be stored in clear";
    EXPECT_NE(text->find(R"({"email":"keyring@example.com","token":"Q1ZTU3Yx)"), std::string::npos) << *text;
}

TEST(RealRun, RestoreFromLastRun) {
    KeyringOs os;
    EXPECT_EQ(load_session(os), SAVED);
}

// Locks the default collection the way a screen lock or the user would; nothing can unlock it without a
// prompt.
void lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "");
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    g_object_unref(collection);
    g_object_unref(service);
    if (error) g_error_free(error);
}

TEST(KeyringLocked, OurBlobIsNoSessionAndTheFileStays) {
    lock_default_collection();
    std::string blob = saved_blob();
    SecretServiceProtector protector(lock_path());
    EXPECT_EQ(protector.unprotect(blob).status, UnprotectStatus::Unavailable);
    EXPECT_EQ(protector.protect("new"), std::nullopt) << "a locked key must not be replaced by a second one";

    KeyringOs os;
    std::optional<std::string> before = os.read_file(session_path(os));
    EXPECT_EQ(load_session(os), std::nullopt);
    EXPECT_EQ(saved_email(os), SAVED.email);
    save_session(os, {"other@example.com", "tok"});  // protection fails: the save is abandoned
    EXPECT_EQ(os.read_file(session_path(os)), before);
    EXPECT_EQ(key_items(), 1);
}

// No bus at all: DBUS_SESSION_BUS_ADDRESS names a socket that does not exist.
TEST(NoService, ProtectionFailsAndOurBlobIsUnavailable) {
    SecretServiceProtector protector(lock_path());
    EXPECT_EQ(protector.protect("tok"), std::nullopt);
    std::string ours = std::string(PROTECTED_BLOB_MARKER) + std::string(40, 'k');
    EXPECT_EQ(protector.unprotect(ours).status, UnprotectStatus::Unavailable);
    EXPECT_EQ(protector.unprotect("plain").status, UnprotectStatus::NotOurs);
}

// A bus that accepts the connection and never says a word: every call gives up at the limit.
TEST(NoAnswer, CallsGiveUpInsteadOfWaiting) {
    std::filesystem::path socket_path = home() / "mute-bus";
    std::filesystem::remove(socket_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path.string()).c_str(), 1);

    SecretServiceProtector protector(lock_path(), std::chrono::milliseconds(500));
    EXPECT_EQ(protector.protect("tok"), std::nullopt);
    std::string ours = std::string(PROTECTED_BLOB_MARKER) + std::string(40, 'k');
    EXPECT_EQ(protector.unprotect(ours).status, UnprotectStatus::Unavailable);
    // The abandoned calls keep their own references; closing the socket lets them end.
    ::close(fd);
}

}  // namespace
}  // namespace corvane::platform
