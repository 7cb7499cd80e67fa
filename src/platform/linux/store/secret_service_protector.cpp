// Token protection through the Secret Service. libsecret, GLib and OpenSSL stay inside this file.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "platform/linux/store/linux_store.h"

namespace corvane::platform {
namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
constexpr const char* KEY_LABEL = "Corvane sign-in protection key";
constexpr const char* LOCK_FILE_NAME = "keyring.lock";

struct Key {
    crypto::Key32 bytes{};
    Key() = default;
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

const SecretSchema& key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = TOKEN_KEY_SCHEMA.name;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = TOKEN_KEY_SCHEMA.attribute;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return schema;
}

// --- GLib holders -----------------------------------------------------------------------------------

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() { g_clear_error(&error); }
    GError** out() { return &error; }
};

struct Attributes {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    Attributes() {
        g_hash_table_insert(table, const_cast<char*>(TOKEN_KEY_SCHEMA.attribute),
                            const_cast<char*>(TOKEN_KEY_SCHEMA.value));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

struct ItemList {
    GList* list = nullptr;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};

// --- keyring ----------------------------------------------------------------------------------------

enum class KeyStatus { Found, Missing, Locked, Failed };
struct KeyLookup {
    KeyStatus status = KeyStatus::Failed;
    Key key;
};

// Reads the key without unlocking anything, so nothing can prompt. Should two keys ever exist, every copy
// picks the oldest, so they still agree.
KeyLookup search_key(SecretService* service, GCancellable* cancel) {
    Attributes attributes;
    ErrorSlot error;
    ItemList items{secret_service_search_sync(
        service, &key_schema(), attributes.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancel, error.out())};
    if (error.error) return {};
    KeyLookup found{KeyStatus::Missing, {}};
    bool saw_locked = false;
    guint64 oldest = 0;
    for (GList* l = items.list; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
            saw_locked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value) continue;
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        guint64 created = secret_item_get_created(item);
        if (length == KEY_BYTES && (found.status != KeyStatus::Found || created < oldest)) {
            found.status = KeyStatus::Found;
            std::memcpy(found.key.bytes.data(), data, KEY_BYTES);
            oldest = created;
        }
        secret_value_unref(value);
    }
    if (found.status == KeyStatus::Missing && saw_locked) found.status = KeyStatus::Locked;
    return found;
}

// Serialises key creation between copies of the launcher: flock on a file in the local root.
class CreationLock {
public:
    bool acquire(const std::filesystem::path& path, GCancellable* cancel) {
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) return false;
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return false;
            if (g_cancellable_is_cancelled(cancel)) return false;
            ::usleep(10 * 1000);
        }
        return true;
    }
    ~CreationLock() {
        if (m_fd >= 0) ::close(m_fd);
    }

private:
    int m_fd = -1;
};

KeyLookup create_key(SecretService* service, GCancellable* cancel) {
    ErrorSlot error;
    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, error.out()));
    // Creating or unlocking a collection would ask the user; we only use a default one that is open.
    if (!collection) return {};
    if (secret_collection_get_locked(collection.get())) return {KeyStatus::Locked, {}};
    KeyLookup made{KeyStatus::Found, {}};
    if (RAND_bytes(made.key.bytes.data(), static_cast<int>(KEY_BYTES)) != 1) return {};
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(made.key.bytes.data()), KEY_BYTES,
                                          "application/octet-stream");
    Attributes attributes;
    GPtr<SecretItem> item(secret_item_create_sync(collection.get(), &key_schema(), attributes.table,
                                                  KEY_LABEL, value, SECRET_ITEM_CREATE_NONE, cancel,
                                                  error.out()));
    secret_value_unref(value);
    if (!item) return {};
    return made;
}

KeyLookup keyring_key(bool create, const std::filesystem::path& lock_path, GCancellable* cancel) {
    ErrorSlot error;
    // A private connection of our own: the shared one would outlive a cancelled call.
    GPtr<SecretService> service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                         SECRET_SERVICE_OPEN_SESSION, cancel, error.out()));
    if (!service) return {};
    KeyLookup found = search_key(service.get(), cancel);
    if (found.status != KeyStatus::Missing || !create) return found;
    // Two copies may both have found nothing; the one that gets the lock second finds the first one's key.
    CreationLock lock;
    if (!lock.acquire(lock_path, cancel)) return {};
    found = search_key(service.get(), cancel);
    if (found.status != KeyStatus::Missing) return found;
    return create_key(service.get(), cancel);
}

// Runs a keyring operation on a thread of its own and waits at most `limit` for it. On time-out the
// operation is cancelled and left to end on its own; its result is dropped.
std::optional<KeyLookup> run_bounded(std::chrono::milliseconds limit,
                                     std::function<KeyLookup(GCancellable*)> work) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<KeyLookup> result;
        GCancellable* cancel = g_cancellable_new();
        ~Shared() { g_object_unref(cancel); }
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, work = std::move(work)] {
            KeyLookup r = work(shared->cancel);
            std::lock_guard lock(shared->mutex);
            shared->result = r;
            shared->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::unique_lock lock(shared->mutex);
    if (!shared->cv.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
        g_cancellable_cancel(shared->cancel);
        return std::nullopt;
    }
    return shared->result;
}

// --- AES-256-GCM ------------------------------------------------------------------------------------

// marker | nonce | ciphertext | tag; the marker is also authenticated.
std::optional<std::string> seal(const Key& key, std::string_view plain) {
    crypto::Nonce12 nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return std::nullopt;
    std::string sealed;
    if (!crypto::aes256gcm_seal(key.bytes, nonce, crypto::as_bytes(plain), sealed,
                                crypto::as_bytes(PROTECTED_BLOB_MARKER)))
        return std::nullopt;
    std::string blob(PROTECTED_BLOB_MARKER);
    blob.append(crypto::as_text(nonce));
    blob.append(sealed);
    return blob;
}

std::optional<std::string> open_blob(const Key& key, std::string_view blob) {
    crypto::Nonce12 nonce{};
    std::copy_n(crypto::as_bytes(blob.substr(PROTECTED_BLOB_MARKER.size())).data(), nonce.size(),
                nonce.data());
    std::string plain;
    if (!crypto::aes256gcm_open(key.bytes, nonce,
                                crypto::as_bytes(blob.substr(PROTECTED_BLOB_MARKER.size() + NONCE_BYTES)),
                                plain, crypto::as_bytes(PROTECTED_BLOB_MARKER)))
        return std::nullopt;
    return plain;
}

std::filesystem::path default_lock_path() {
    std::error_code ignored;
    auto root = xdg_known_folder(Root::Local);
    if (!root) {
        // The launcher refuses to start with a temporary folder that is not ours alone (LinuxOs). Should
        // this run anyway, the lock goes nowhere (creating the key then fails): in a folder of another
        // user's it would be theirs to hold or replace.
        std::filesystem::path dir = std::filesystem::temp_directory_path(ignored) / "Corvane";
        if (!private_folder(dir)) return std::filesystem::path("/nonexistent/corvane") / LOCK_FILE_NAME;
        return dir / LOCK_FILE_NAME;
    }
    std::filesystem::path dir = *root / "Corvane";
    std::filesystem::create_directories(dir, ignored);
    return dir / LOCK_FILE_NAME;
}

}  // namespace

struct SecretServiceProtector::State {
    std::optional<std::filesystem::path> lock_path;  // resolved at the first key creation when not given
    std::chrono::milliseconds limit;
    std::mutex mutex;
    std::optional<Key> key;  // kept once had: the keyring is asked once per run

    // The key, created when `create` and none exists. nullopt when the keyring cannot give it now.
    std::optional<Key> obtain(bool create) {
        std::lock_guard lock(mutex);
        if (key) return key;
        if (!lock_path) lock_path = default_lock_path();
        std::optional<KeyLookup> got = run_bounded(limit, [create, path = *lock_path](GCancellable* cancel) {
            return keyring_key(create, path, cancel);
        });
        if (!got || got->status != KeyStatus::Found) return std::nullopt;
        key = got->key;
        return key;
    }
};

SecretServiceProtector::SecretServiceProtector() : m_state(std::make_shared<State>()) {
    m_state->limit = DEFAULT_LIMIT;
}

SecretServiceProtector::SecretServiceProtector(std::filesystem::path lock_path,
                                               std::chrono::milliseconds limit)
    : m_state(std::make_shared<State>()) {
    m_state->lock_path = std::move(lock_path);
    m_state->limit = limit;
}

SecretServiceProtector::~SecretServiceProtector() = default;

std::optional<std::string> SecretServiceProtector::protect(std::string_view secret) {
    std::optional<Key> key = m_state->obtain(/*create=*/true);
    if (!key) return std::nullopt;
    return seal(*key, secret);
}

Unprotected SecretServiceProtector::unprotect(std::string_view blob) {
    if (blob.size() < PROTECTED_BLOB_MARKER.size() + NONCE_BYTES + TAG_BYTES ||
        blob.substr(0, PROTECTED_BLOB_MARKER.size()) != PROTECTED_BLOB_MARKER)
        return {UnprotectStatus::NotOurs, {}};
    std::optional<Key> key = m_state->obtain(/*create=*/false);
    if (!key) return {UnprotectStatus::Unavailable, {}};
    std::optional<std::string> plain = open_blob(*key, blob);
    // Our marker but not openable with this user's key (altered, or made under a key since deleted): the
    // caller's plain-text rule applies, and the service will refuse it like any stale token.
    if (!plain) return {UnprotectStatus::NotOurs, {}};
    return {UnprotectStatus::Opened, std::move(*plain)};
}

}  // namespace corvane::platform
