#pragma once
// The service's private key files: one line of standard base64 each, the X25519 secret and the Ed25519
// seed, in files only their owner may read.
#include <string>

#include "base/result.h"
#include "server/envelope/service_envelope.h"

namespace corvane::server {

// Refuses a file that is not a regular file or that its group or others may read, write or run.
Result<Unit, std::string> check_private_file(const std::string& path);

// Both secrets, with their public halves derived. The error text names the file, never its content.
Result<ServiceKeys, std::string> load_service_keys(const std::string& agreement_file,
                                                   const std::string& signing_file);

// Writes the two secret files (mode 0600, refusing to overwrite an existing file).
Result<Unit, std::string> write_service_keys(const ServiceKeys& keys, const std::string& agreement_file,
                                             const std::string& signing_file);

}  // namespace corvane::server
