// The typed requests as the service receives them: the request text each one becomes.
#include "service/requests.h"

#include <gtest/gtest.h>

#include <string>

#include "base/lang.h"
#include "corvane/build_config.h"
#include "service/service_client.h"

namespace corvane {
namespace {

TEST(Requests, TextOnTheWire) {
    // Keys stand in alphabetical order in each expected text, so this piece follows "a" directly;
    // the build's own version keeps the cases valid when it changes.
    const std::string app = R"("app":")" + std::string(build::PROGRAM_VERSION) + R"(",)";
    const struct {
        ServiceRequest request;
        // Compared whole: é goes out unescaped, the quote in p"w as \", and logout alone carries
        // no "want".
        std::string sent;
    } cases[] = {
        {SessionRequest{"T"}, R"({"a":"session",)" + app + R"("lang":"en","token":"T","want":"full"})"},
        {LoginRequest{"é@x", "p\"w"},
         R"({"a":"login",)" + app + R"("email":"é@x","lang":"en","password":"p\"w","want":"full"})"},
        {RegisterRequest{"r@x", "secret1"},
         R"({"a":"register",)" + app + R"("email":"r@x","lang":"en","password":"secret1","want":"full"})"},
        {LogoutRequest{"T"}, R"({"a":"logout",)" + app + R"("lang":"en","token":"T"})"},
    };
    // The language is shared state another test may have changed, and the expected texts all say
    // "en".
    set_english(true);
    for (const auto& c : cases) {
        RequestObject object = request_object(c.request);
        EXPECT_EQ(request_text(object), c.sent);
    }
}

}  // namespace
}  // namespace corvane
