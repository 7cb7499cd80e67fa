#pragma once
// The stored session files every store test reads, whatever protects the token.
#include <string>

namespace corvane::testing_support {

struct SessionFileCase {
    const char* name;
    std::string bytes;
};

// Files the store must read as neither a session nor an e-mail, on every platform.
inline const SessionFileCase INVALID_SESSION_FILES[] = {
    {"empty file", ""},
    {"cut short", R"({"email":"a@b","tok)"},
    {"byte-order mark", "\xEF\xBB\xBF{\"email\":\"a@b\",\"token\":\"t\"}"},
    {"no token", R"({"email":"a@b"})"},
    {"no email", R"({"token":"t"})"},
    {"token twice", R"({"email":"a@b","token":"t","token":"t"})"},
    {"email twice", R"({"email":"a@b","email":"a@b","token":"t"})"},
    {"email a number", R"({"email":5,"token":"t"})"},
    {"token null", R"({"email":"a@b","token":null})"},
    {"token an object", R"({"email":"a@b","token":{}})"},
    {"trailing text", R"({"email":"a@b","token":"t"} x)"},
    {"two objects", R"({"email":"a@b","token":"t"}{})"},
    {"an array", R"([{"email":"a@b","token":"t"}])"},
    {"not UTF-8", "{\"email\":\"a\xFF@b\",\"token\":\"t\"}"},
    {"NUL inside", std::string("{\"email\":\"a@b\",\"token\":\"t\"}\0", 26)},
};

}  // namespace corvane::testing_support
