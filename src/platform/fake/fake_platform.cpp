#include "platform/fake/fake_platform.h"

#include <fstream>
#include <random>
#include <sstream>

namespace corvane::platform {

namespace {
// The fake's protected form: a marker and the secret with every byte flipped, so a round trip is
// checkable and a plain token never looks like a blob by accident.
constexpr std::string_view FAKE_BLOB_MARK = "FAKEPROT:";
}  // namespace

class FakeLock : public LockedFile {
public:
    FakeLock(FakeOs& os, std::filesystem::path path) : m_os(os), m_path(std::move(path)) {}
    ~FakeLock() override {
        std::lock_guard lock(m_os.m_mutex);
        m_os.m_locked.erase(m_path);
    }

private:
    FakeOs& m_os;
    std::filesystem::path m_path;
};

bool FakeOs::fill(std::span<std::uint8_t> out) noexcept {
    if (random_fails) return false;
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return true;
}

std::optional<std::filesystem::path> FakeOs::known_folder(Root root) {
    if (known_folders_fail) return std::nullopt;
    return m_sandbox / (root == Root::Local ? "local" : "roaming");
}

std::unique_ptr<LockedFile> FakeOs::lock_file(const std::filesystem::path& path) {
    std::lock_guard lock(m_mutex);
    if (unopenable.count(path)) return nullptr;
    // Opened as the real backends open it: made when missing, never truncated, refused when not a file.
    if (!std::ofstream(path, std::ios::binary | std::ios::app)) return nullptr;
    if (!m_locked.insert(path).second) return nullptr;
    return std::make_unique<FakeLock>(*this, path);
}

std::optional<std::string> FakeOs::protect(std::string_view secret) {
    if (before_protect) before_protect(secret);
    if (protect_fails) return std::nullopt;
    std::string blob(FAKE_BLOB_MARK);
    for (char c : secret) blob.push_back(static_cast<char>(~static_cast<unsigned char>(c)));
    return blob;
}

Unprotected FakeOs::unprotect(std::string_view blob) {
    if (blob.substr(0, FAKE_BLOB_MARK.size()) != FAKE_BLOB_MARK) return {UnprotectStatus::NotOurs, {}};
    if (store_unavailable) return {UnprotectStatus::Unavailable, {}};
    std::string plain;
    for (char c : blob.substr(FAKE_BLOB_MARK.size()))
        plain.push_back(static_cast<char>(~static_cast<unsigned char>(c)));
    return {UnprotectStatus::Opened, plain};
}

std::optional<std::string> FakeOs::read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool FakeOs::replace_file(const std::filesystem::path& path, std::string_view content) {
    if (writes_fail) return false;
    std::filesystem::path tmp = path;
    tmp += ".fake-tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out.write(content.data(), static_cast<std::streamsize>(content.size()))) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (!ec) return true;
    std::filesystem::remove(tmp, ec);
    return false;
}

bool FakeOs::open_in_browser(std::string_view url) {
    std::lock_guard lock(m_mutex);
    m_opened_urls.emplace_back(url);
    return true;
}

void FakeOs::show_fatal_message(std::string_view text) {
    std::lock_guard lock(m_mutex);
    m_fatal_messages.emplace_back(text);
}

std::vector<std::string> FakeOs::opened_urls() const {
    std::lock_guard lock(m_mutex);
    return m_opened_urls;
}

std::vector<std::string> FakeOs::fatal_messages() const {
    std::lock_guard lock(m_mutex);
    return m_fatal_messages;
}

}  // namespace corvane::platform
