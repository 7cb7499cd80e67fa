/*
 * Appends one line per request to a file or standard output. The constructor only stores the path,
 * so open must succeed before write has anywhere to put a line. The mutex guards the file pointer
 * shared by open, reopen and write, which lets a rotation swap the file between two lines.
 */
#include "server/service/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "base/clock.h"
#include "server/service/api.h"

namespace corvane::server {

namespace {
// Client addresses are personal data: the log is the owner's alone, whatever the umask.
std::FILE* open_append(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "a");
    // Once fdopen succeeds the stream owns the descriptor; only on failure must it be closed here.
    if (!f) ::close(fd);
    return f;
}
}  // namespace

AccessLog::AccessLog(std::string path) : m_path(std::move(path)) {}

AccessLog::~AccessLog() {
    // Standard output belongs to the process, so it is left open.
    if (m_file && m_file != stdout) std::fclose(m_file);
}

bool AccessLog::open() {
    std::lock_guard lock(m_mutex);
    // m_file stays null here, and write then drops each line.
    if (m_path.empty()) return true;
    if (m_path == "-") {
        m_file = stdout;
        return true;
    }
    m_file = open_append(m_path);
    return m_file != nullptr;
}

bool AccessLog::reopen() {
    std::lock_guard lock(m_mutex);
    if (m_path.empty() || m_path == "-") return true;
    std::FILE* next = open_append(m_path);
    if (!next) return false;  // keep writing to the old file rather than losing lines
    // The new file is already open at this point, so no moment is left without a log. m_file can
    // be null if an earlier open failed, in which case reopening starts the log.
    if (m_file) std::fclose(m_file);
    m_file = next;
    return true;
}

namespace {
// The request line is the client's text: keep it printable and short so it cannot forge log lines.
std::string clean(std::string_view text, std::size_t max) {
    std::string out;
    // Spaces become '?' too, because a space separates the fields. The unsigned type makes bytes
    // from 0x80 up compare as large values, so they are replaced as well.
    for (unsigned char c : text.substr(0, max)) out += (c > 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    if (text.size() > max) out += "...";
    // An empty field is written as "-" to keep the number of columns constant.
    return out.empty() ? "-" : out;
}
}  // namespace

std::string AccessLog::format(const AccessRecord& r, std::int64_t now_ms) {
    // Whole seconds go to gmtime_r and the rest is printed as milliseconds: 61005 gives 61 s and
    // ".005".
    std::time_t secs = static_cast<std::time_t>(now_ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(now_ms % 1000));
    char tail[96];
    // Microseconds are printed as milliseconds with three decimals: 12345 becomes "12.345ms".
    std::snprintf(tail, sizeof tail, " %d %zu %zu %lld.%03lldms", r.status, r.bytes_in, r.bytes_out,
                  static_cast<long long>(r.micros / 1000), static_cast<long long>(r.micros % 1000));
    return std::string(stamp) + " " + clean(r.client, 64) + " " + clean(r.method, 16) + " " +
           clean(r.target, 100) + " " + clean(r.action, 16) + " " + clean(r.code, 32) + tail;
}

void AccessLog::write(const AccessRecord& record) {
    // The line is built before the lock is taken, so threads wait for each other only during the
    // output itself.
    std::string line = format(record, wall_clock_ms()) + "\n";
    std::lock_guard lock(m_mutex);
    if (!m_file) return;
    std::fwrite(line.data(), 1, line.size(), m_file);
    // Flushed per line, so a line does not linger in the stdio buffer.
    std::fflush(m_file);
}

}  // namespace corvane::server
