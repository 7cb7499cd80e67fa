#include "platform/linux/shell/linux_os.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/system_locale.h"
#include "platform/linux/shell/gtk_backend.h"
#include "platform/linux/store/file_lock.h"
#include "platform/linux/store/linux_store.h"

namespace corvane::platform {

namespace {

class HeldLock final : public LockedFile {
public:
    explicit HeldLock(FileLock lock) : m_lock(std::move(lock)) {}

private:
    FileLock m_lock;
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

struct LinuxOs::Store {
    explicit Store(SecretServiceProtector::LockFolder lock_folder) : protector(std::move(lock_folder)) {}
    SecretServiceProtector protector;
};

LinuxOs::LinuxOs(std::function<std::filesystem::path()> local_product_folder)
    : m_store(std::make_unique<Store>(std::move(local_product_folder))) {}
LinuxOs::~LinuxOs() = default;

bool LinuxOs::fill(std::span<std::uint8_t> out) noexcept { return SystemRandom().fill(out); }

std::optional<std::filesystem::path> LinuxOs::known_folder(Root root) {
    if (auto dir = xdg_known_folder(root)) return dir;
    // Nothing of the user's own: the product folder goes in the temporary folder, shared with every local
    // user, so it is used only when it is ours alone. Going on with one that is not would hand the profile
    // and the session to whoever made it.
    std::filesystem::path base = temp_folder();
    auto ours = private_folder(base / "Corvane");
    if (ours) return base;
    std::string text = "Corvane cannot start: there is no home folder, and " + ours.error() + ".";
    std::fprintf(stderr, "%s\n", text.c_str());
    show_fatal_message(text);
    std::exit(1);
}

std::filesystem::path LinuxOs::temp_folder() { return g_get_tmp_dir(); }

// Fails at once when another copy holds it.
std::unique_ptr<LockedFile> LinuxOs::lock_file(const std::filesystem::path& path) {
    std::optional<FileLock> lock = FileLock::try_lock(path);
    if (!lock) return nullptr;
    return std::make_unique<HeldLock>(std::move(*lock));
}

std::optional<std::string> LinuxOs::protect(std::string_view secret) {
    return m_store->protector.protect(secret);
}

Unprotected LinuxOs::unprotect(std::string_view blob) { return m_store->protector.unprotect(blob); }

std::optional<std::string> LinuxOs::read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// A temporary name unique to this process (and to this call), flushed, then renamed over the target; the
// folder is flushed too so the rename itself survives a crash.
bool LinuxOs::replace_file(const std::filesystem::path& path, std::string_view content) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp = path;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return false;
    bool ok = write_all(fd, content) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// The desktop's default handler through GIO; xdg-open when GIO has none. Neither is waited for: GIO and
// g_spawn_async detach the child.
bool LinuxOs::open_in_browser(std::string_view url) {
    std::string uri(url);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return true;
    g_clear_error(&error);
    const char* argv[] = {"xdg-open", uri.c_str(), nullptr};
    bool started = g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                                 static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                          G_SPAWN_STDERR_TO_DEV_NULL),
                                 nullptr, nullptr, nullptr, &error);
    g_clear_error(&error);
    return started;
}

void LinuxOs::show_fatal_message(std::string_view text) {
    if (!ensure_gtk()) return;  // no display: nothing can be shown, and the sequence goes on
    std::string message(text);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                               "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Corvane");
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

std::string LinuxOs::ui_locale_name() { return system_ui_locale(); }

}  // namespace corvane::platform
