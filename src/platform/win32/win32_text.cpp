/*
 * Converts text between UTF-8 and UTF-16, builds command lines and words failed system calls. Each
 * conversion makes two passes, one to measure and one to fill. A command line is its program and
 * arguments, each passed through the quoting routine. Both error helpers format their own code,
 * then share one routine that appends the system's description through the UTF-16 to UTF-8
 * conversion.
 */
#include "platform/win32/win32_text.h"

#include <windows.h>

#include <cstdio>

namespace corvane::platform::win32 {

std::wstring widen(std::string_view utf8) {
    // The API reports an error for a zero length, so empty text returns early.
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::wstring quote_argument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
    std::wstring out = L"\"";
    // Counts backslashes held back until the next character shows whether they need escaping. For
    // a\"b the one held at the quote becomes 1 * 2 + 1 = 3, giving a\\\"b inside the outer quotes.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only in front of a quote.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
    std::wstring line = quote_argument(program);
    for (const auto& a : args) {
        line += L' ';
        line += quote_argument(a);
    }
    return line;
}

namespace {
std::string failure_text(const char* what, const std::string& code_text, DWORD code) {
    std::string text = std::string(what) + " failed (" + code_text + ")";
    wchar_t* msg = nullptr;
    // Inserts are ignored because system texts may hold placeholders such as %1 and no arguments
    // are passed.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
    if (n != 0 && msg != nullptr) {
        std::wstring_view m(msg, n);
        while (!m.empty() && (m.back() == L'\n' || m.back() == L'\r' || m.back() == L' ')) m.remove_suffix(1);
        text += ": " + narrow(m);
    }
    LocalFree(msg);
    return text;
}
}  // namespace

std::string hresult_text(const char* what, long hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return failure_text(what, code, static_cast<DWORD>(hr));
}

std::string last_error_text(const char* what) {
    // Read first, since building the strings below may make calls that overwrite the thread's last
    // error.
    const DWORD code = GetLastError();
    return failure_text(what, "error " + std::to_string(code), code);
}

}  // namespace corvane::platform::win32
