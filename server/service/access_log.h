#pragma once
// One line per request: time, client, method, path, status, action, code, sizes, duration. Never a token,
// a password or an address in clear: the request body is not looked at here at all.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::server {

struct AccessRecord {
    std::string_view client;
    std::string_view method;
    std::string_view target;
    int status = 0;
    std::string_view action;
    std::string_view code;
    std::size_t bytes_in = 0;
    std::size_t bytes_out = 0;
    std::int64_t micros = 0;
};

class AccessLog {
public:
    // "-" writes to standard output; "" writes nothing.
    explicit AccessLog(std::string path);
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    bool open();
    // Reopens the file after a log rotation (SIGHUP).
    bool reopen();
    void write(const AccessRecord& record);

    // The line written for a record, without the time stamp's variability.
    static std::string format(const AccessRecord& record, std::int64_t now_ms);

private:
    std::string m_path;
    std::mutex m_mutex;
    std::FILE* m_file = nullptr;
};

}  // namespace corvane::server
