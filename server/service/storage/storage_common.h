#pragma once
// What the SQLite and PostgreSQL back ends share besides the statements.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "server/service/storage/storage.h"

namespace corvane::server {

// The pool opens connections on whichever worker borrows first, and a borrow that comes back empty carries
// no reason; the back end keeps the last one here so that worker can still say why.
class LastConnectError {
public:
    explicit LastConnectError(std::string before_any_attempt) : m_error{std::move(before_any_attempt)} {}
    void record(StorageError e);
    StorageError get() const;

private:
    mutable std::mutex m_mutex;
    StorageError m_error;
};

// `text` with every form of the password in a connection URI (the user part's and a "password" parameter's,
// as written and percent-decoded) replaced: client libraries repeat a URI they cannot parse in their
// message, and messages end up in logs.
std::string without_password(std::string text, std::string_view conninfo);

// A back end is handed out only once its schema is in place.
template <class Backend, class... Args>
Result<std::unique_ptr<Storage>, StorageError> open_backend(Args&&... args) {
    auto storage = std::make_unique<Backend>(std::forward<Args>(args)...);
    auto ready = storage->init();
    if (!ready) return Failure{ready.error()};
    return std::unique_ptr<Storage>(std::move(storage));
}

}  // namespace corvane::server
