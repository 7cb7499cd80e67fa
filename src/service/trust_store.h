#pragma once
// The roots a TLS connection to the service is verified against, for libcurl over OpenSSL: the system's
// CA bundle and folder (libcurl's own defaults) plus the configured extra file. Parsing the bundle costs
// tens of milliseconds of CPU, so it is read once per process and the one store is handed to every
// connection; it is read again after a day, as libcurl's own CA cache would. The extra file is read at
// every exchange and only a change to it builds a new store. Schannel asks Windows instead.
#include <cstddef>
#include <string>

namespace corvane::trust {

// Gives the connection's SSL_CTX (what CURLOPT_SSL_CTX_FUNCTION hands over) the shared store, with the
// extra file's roots when `extra_file` is not empty. `system_file` and `system_dir` may be null. False when
// the bundle or the extra file cannot be read; nothing is kept then, and the next exchange tries again.
bool install(void* ssl_ctx, const char* system_file, const char* system_dir, const std::string& extra_file);

// How often this process has read the system bundle: tests hold the reuse to it.
std::size_t system_loads();

}  // namespace corvane::trust
