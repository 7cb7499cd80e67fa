#include "service/requests.h"

#include <type_traits>
#include <utility>

namespace corvane {

RequestObject request_object(ServiceRequest request) {
    return std::visit(
        [](auto&& r) -> RequestObject {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, SessionRequest>)
                return {{"a", "session"}, {"token", std::move(r.token)}, {"want", "full"}};
            else if constexpr (std::is_same_v<R, LoginRequest>)
                return {{"a", "login"},
                        {"email", std::move(r.email)},
                        {"password", std::move(r.password)},
                        {"want", "full"}};
            else if constexpr (std::is_same_v<R, RegisterRequest>)
                return {{"a", "register"},
                        {"email", std::move(r.email)},
                        {"password", std::move(r.password)},
                        {"want", "full"}};
            else {
                static_assert(std::is_same_v<R, LogoutRequest>);
                return {{"a", "logout"}, {"token", std::move(r.token)}};
            }
        },
        std::move(request));
}

}  // namespace corvane
