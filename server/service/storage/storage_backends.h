#pragma once
// The two back ends behind open_storage.
#include "server/service/storage/storage.h"

namespace corvane::server {

Result<std::unique_ptr<Storage>, StorageError> open_sqlite(const std::string& path, int pool_size,
                                                           std::chrono::milliseconds timeout);
Result<std::unique_ptr<Storage>, StorageError> open_postgres(const std::string& conninfo, int pool_size,
                                                             std::chrono::milliseconds timeout,
                                                             std::size_t max_remembered);

}  // namespace corvane::server
