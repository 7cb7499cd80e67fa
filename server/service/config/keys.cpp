#include "server/service/config/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/base64.h"

namespace corvane::server {

Result<Unit, std::string> check_private_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Failure{path + ": " + std::strerror(errno)};
    if (!S_ISREG(st.st_mode)) return Failure{path + ": not a regular file"};
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return Failure{path + ": readable by others (mode " + std::to_string((st.st_mode & 0777) / 64) +
                       std::to_string((st.st_mode & 077) / 8) + std::to_string(st.st_mode & 07) +
                       "); allow only its owner, e.g. chmod 600"};
    return Unit{};
}

namespace {

Result<crypto::Key32, std::string> read_secret(const std::string& path) {
    auto allowed = check_private_file(path);
    if (!allowed) return Failure{allowed.error()};
    std::ifstream in(path, std::ios::binary);
    if (!in) return Failure{path + ": cannot be read"};
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    auto raw = base64::decode(text);
    crypto::wipe(text.data(), text.size());
    if (!raw || raw->size() != 32) {
        if (raw) crypto::wipe(raw->data(), raw->size());
        return Failure{path + ": not a key file (one line of base64 holding 32 bytes)"};
    }
    crypto::Key32 key{};
    std::memcpy(key.data(), raw->data(), 32);
    crypto::wipe(raw->data(), raw->size());
    return key;
}

Result<Unit, std::string> write_secret(const std::string& path, const std::uint8_t* bytes) {
    std::string text = base64::encode(std::string_view(reinterpret_cast<const char*>(bytes), 32)) + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        crypto::wipe(text.data(), text.size());
        return Failure{path + ": " + std::strerror(errno)};
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    crypto::wipe(text.data(), text.size());
    if (!ok) {
        ::unlink(path.c_str());
        return Failure{path + ": write failed"};
    }
    return Unit{};
}

}  // namespace

Result<ServiceKeys, std::string> load_service_keys(const std::string& agreement_file,
                                                   const std::string& signing_file) {
    auto agreement = read_secret(agreement_file);
    if (!agreement) return Failure{agreement.error()};
    auto seed = read_secret(signing_file);
    if (!seed) {
        crypto::wipe(agreement->data(), agreement->size());
        return Failure{seed.error()};
    }
    ServiceKeys keys;
    keys.agreement_secret = *agreement;
    keys.agreement_public = crypto::x25519_public(keys.agreement_secret);
    crypto::ed25519_keypair_from_seed(*seed, keys.verify_public, keys.signing_secret);
    crypto::wipe(agreement->data(), agreement->size());
    crypto::wipe(seed->data(), seed->size());
    return keys;
}

Result<Unit, std::string> write_service_keys(const ServiceKeys& keys, const std::string& agreement_file,
                                             const std::string& signing_file) {
    auto a = write_secret(agreement_file, keys.agreement_secret.data());
    if (!a) return a;
    // The Ed25519 secret as libsodium keeps it starts with the 32-byte seed.
    auto s = write_secret(signing_file, keys.signing_secret.data());
    if (!s) {
        ::unlink(agreement_file.c_str());
        return s;
    }
    return Unit{};
}

}  // namespace corvane::server
