#pragma once
// Text at the Win32 boundary: UTF-8 inside the launcher, UTF-16 for the wide API, and command lines.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::win32 {

// Invalid input becomes U+FFFD rather than failing: these texts are shown or passed on, never parsed back.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged:
//   abc        -> abc
//   a b        -> "a b"
//   a"b        -> "a\"b"
//   a\b        -> a\b          (backslashes are literal unless a quote follows)
//   a b\       -> "a b\\"      (trailing backslashes doubled before the closing quote)
//   (empty)    -> ""
std::wstring quote_argument(std::wstring_view arg);

// The program name followed by each argument, quoted, separated by single spaces.
std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args);

// A failed call for a log or a fatal message, with the system's own text for the code when it has one:
//   hresult_text("Navigate", E_ACCESSDENIED) -> "Navigate failed (0x80070005): Access is denied."
//   last_error_text("CreateFileW")  -> "CreateFileW failed (error 2): The system cannot find the file
//                                       specified."
std::string hresult_text(const char* what, long hr);  // an HRESULT
std::string last_error_text(const char* what);        // GetLastError() at the call

}  // namespace corvane::platform::win32
