#pragma once
// One request body in, one HTTP answer out: open the envelope, run the action, seal the reply. Independent
// of the HTTP library, so tests and the fuzz target drive it directly.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/service/api.h"
#include "service/crypto.h"

namespace corvane::server {

// The service side of the envelope, as the pipeline needs it.
class EnvelopeCodec {
public:
    virtual ~EnvelopeCodec() = default;
    struct Opened {
        std::string plaintext;
        // Seals and signs a reply text for this very request; nullopt when sealing failed.
        std::function<std::optional<std::string>(std::string_view reply_text)> seal;
    };
    // nullopt when the body is not a request envelope or does not open with the service's key.
    virtual std::optional<Opened> open(std::string_view body) const = 0;
};

struct HttpAnswer {
    int status = 200;
    std::string body;  // the sealed reply for 200; empty otherwise
    std::string action;
    std::string code;
};

class Pipeline {
public:
    Pipeline(const EnvelopeCodec& codec, Api& api) : m_codec(codec), m_api(api) {}

    HttpAnswer process(std::string_view body, std::string_view client) const {
        auto opened = m_codec.open(body);
        if (!opened) return HttpAnswer{400, "", "", ""};
        auto answer = m_api.handle(opened->plaintext, client);
        crypto::wipe(opened->plaintext.data(), opened->plaintext.size());  // it held the password
        if (answer.status != 200) return HttpAnswer{answer.status, "", answer.action, answer.code};
        auto sealed = opened->seal(answer.reply);
        if (!sealed) return HttpAnswer{500, "", answer.action, answer.code};
        return HttpAnswer{200, std::move(*sealed), answer.action, answer.code};
    }

private:
    const EnvelopeCodec& m_codec;
    Api& m_api;
};

}  // namespace corvane::server
