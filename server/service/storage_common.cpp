/*
 * Keeps the last recorded storage error behind a mutex; readers get a copy, not a reference.
 */
#include "server/service/storage_common.h"

namespace corvane::server {

void LastConnectError::record(StorageError e) {
    std::lock_guard lock(m_mutex);
    m_error = std::move(e);
}

StorageError LastConnectError::get() const {
    std::lock_guard lock(m_mutex);
    return m_error;
}

}  // namespace corvane::server
