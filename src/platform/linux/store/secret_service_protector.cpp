// Token protection through the Secret Service. libsecret stays inside this file; the cipher and the
// random source are base's.
#include <libsecret/secret.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/random.h"
#include "platform/linux/gobject_ref.h"
#include "platform/linux/store/file_lock.h"
#include "platform/linux/store/linux_store.h"

namespace corvane::platform {
namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
constexpr const char* KEY_LABEL = "Corvane sign-in protection key";
constexpr const char* LOCK_FILE_NAME = "keyring.lock";

using Key = crypto::Wiped<crypto::Key32>;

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

// --- GLib holders (GObjects: GRef) ------------------------------------------------------------------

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
            std::memcpy(found.key.value.data(), data, KEY_BYTES);
            oldest = created;
        }
        secret_value_unref(value);
    }
    if (found.status == KeyStatus::Missing && saw_locked) found.status = KeyStatus::Locked;
    return found;
}

KeyLookup create_key(SecretService* service, GCancellable* cancel) {
    ErrorSlot error;
    GRef<SecretCollection> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, error.out()));
    // Creating or unlocking a collection would ask the user; we only use a default one that is open.
    if (!collection) return {};
    if (secret_collection_get_locked(collection.get())) return {KeyStatus::Locked, {}};
    KeyLookup made{KeyStatus::Found, {}};
    if (!SystemRandom().fill(made.key.value)) return {};
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(made.key.value.data()), KEY_BYTES,
                                          "application/octet-stream");
    Attributes attributes;
    GRef<SecretItem> item(secret_item_create_sync(collection.get(), &key_schema(), attributes.table,
                                                  KEY_LABEL, value, SECRET_ITEM_CREATE_NONE, cancel,
                                                  error.out()));
    secret_value_unref(value);
    if (!item) return {};
    return made;
}

KeyLookup keyring_key(bool create, const std::optional<std::filesystem::path>& lock_path,
                      GCancellable* cancel) {
    ErrorSlot error;
    // A private connection of our own: the shared one would outlive a cancelled call.
    GRef<SecretService> service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                         SECRET_SERVICE_OPEN_SESSION, cancel, error.out()));
    if (!service) return {};
    KeyLookup found = search_key(service.get(), cancel);
    if (found.status != KeyStatus::Missing || !create) return found;
    // Two copies may both have found nothing; the one that gets the lock second finds the first one's key.
    // Without a folder for the lock, no key is made: two copies might make two.
    if (!lock_path) return {};
    std::optional<FileLock> lock =
        FileLock::wait_for(*lock_path, [cancel] { return g_cancellable_is_cancelled(cancel) != FALSE; });
    if (!lock) return {};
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
        GRef<GCancellable> cancel{g_cancellable_new()};
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, work = std::move(work)] {
            KeyLookup r = work(shared->cancel.get());
            std::lock_guard lock(shared->mutex);
            shared->result = r;
            shared->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::unique_lock lock(shared->mutex);
    if (!shared->cv.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
        g_cancellable_cancel(shared->cancel.get());
        return std::nullopt;
    }
    return shared->result;
}

// --- AES-256-GCM ------------------------------------------------------------------------------------

// marker | nonce | ciphertext | tag; the marker is also authenticated.
std::optional<std::string> seal(const Key& key, std::string_view plain) {
    crypto::Nonce12 nonce{};
    if (!SystemRandom().fill(nonce)) return std::nullopt;
    std::string sealed;
    if (!crypto::aes256gcm_seal(key.value, nonce, crypto::as_bytes(plain), sealed,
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
    if (!crypto::aes256gcm_open(key.value, nonce,
                                crypto::as_bytes(blob.substr(PROTECTED_BLOB_MARKER.size() + NONCE_BYTES)),
                                plain, crypto::as_bytes(PROTECTED_BLOB_MARKER)))
        return std::nullopt;
    return plain;
}

}  // namespace

struct SecretServiceProtector::State {
    LockFolder lock_folder;                          // asked at the first key creation
    std::optional<std::filesystem::path> lock_path;  // once known
    std::chrono::milliseconds limit;
    std::mutex mutex;
    std::optional<Key> key;  // kept once had: the keyring is asked once per run

    // The key, created when `create` and none exists. nullopt when the keyring cannot give it now.
    std::optional<Key> obtain(bool create) {
        std::lock_guard lock(mutex);
        if (key) return key;
        if (create && !lock_path && lock_folder) lock_path = lock_folder() / LOCK_FILE_NAME;
        std::optional<KeyLookup> got = run_bounded(limit, [create, path = lock_path](GCancellable* cancel) {
            return keyring_key(create, path, cancel);
        });
        if (!got || got->status != KeyStatus::Found) return std::nullopt;
        key = got->key;
        return key;
    }
};

SecretServiceProtector::SecretServiceProtector(LockFolder lock_folder, std::chrono::milliseconds limit)
    : m_state(std::make_shared<State>()) {
    m_state->lock_folder = std::move(lock_folder);
    m_state->limit = limit;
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
