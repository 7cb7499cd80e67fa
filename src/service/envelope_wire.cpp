#include "service/envelope_wire.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

#include "base/base64.h"
#include "base/strict_json.h"

namespace corvane {
namespace {

struct Member {
    std::string_view name;
    crypto::Bytes raw;
};

// Members in byte order of their names, all plain base64 with nothing to escape: the compact form by
// construction, without a JSON writer going over the whole text once more.
std::string write_members(std::initializer_list<Member> members) {
    std::string body = "{";
    for (const Member& m : members) {
        if (body.size() > 1) body += ',';
        body.append("\"").append(m.name).append("\":\"").append(base64::encode(crypto::as_text(m.raw)));
        body += '"';
    }
    body += '}';
    return body;
}

// The members named, as views into `body` or into the kept unescaped text.
template <std::size_t N>
bool read_members(std::string_view body, const std::string_view (&names)[N],
                  std::array<std::string_view, N>& values, std::shared_ptr<const std::string>& unescaped) {
    std::string storage;
    if (!json::read_string_members(body, names, values, storage)) return false;
    if (!storage.empty()) {
        // Unescaped members: a short `storage` keeps its characters inside the object, so the views are
        // moved over by their offsets, not by trusting the move to keep them in place.
        const char* const old_base = storage.data();
        auto kept = std::make_shared<const std::string>(std::move(storage));
        for (std::string_view& view : values) {
            if (!view.empty())
                view = std::string_view(*kept).substr(static_cast<std::size_t>(view.data() - old_base),
                                                      view.size());
        }
        unescaped = std::move(kept);
    }
    return true;
}

}  // namespace

std::string write_request_body(crypto::Bytes ct, const crypto::Key32& epk, const crypto::Nonce12& nonce) {
    return write_members({{"ct", ct}, {"epk", epk}, {"nonce", nonce}});
}

std::string write_reply_body(crypto::Bytes ct, crypto::Bytes nonce, const crypto::Signature64& sig) {
    return write_members({{"ct", ct}, {"nonce", nonce}, {"sig", sig}});
}

std::optional<RequestBody> parse_request_body(std::string_view body) {
    static constexpr std::string_view NAMES[] = {"ct", "epk", "nonce"};
    std::array<std::string_view, 3> values;
    RequestBody out;
    if (!read_members(body, NAMES, values, out.unescaped)) return std::nullopt;
    out.ct = values[0];
    out.epk = values[1];
    out.nonce = values[2];
    return out;
}

std::optional<Envelope> parse_envelope(std::string_view body) {
    static constexpr std::string_view NAMES[] = {"nonce", "ct", "sig"};
    std::array<std::string_view, 3> values;
    Envelope out;
    if (!read_members(body, NAMES, values, out.unescaped)) return std::nullopt;
    out.nonce = values[0];
    out.ct = values[1];
    out.sig = values[2];
    return out;
}

DerivedKeys::~DerivedKeys() {
    crypto::wipe(request_key.data(), request_key.size());
    crypto::wipe(reply_key.data(), reply_key.size());
}

bool derive_keys(const crypto::Key32& shared, const crypto::Key32& epk, const crypto::Key32& agreement_key,
                 DerivedKeys& out) noexcept {
    std::array<std::uint8_t, 64> salt{};
    std::copy(epk.begin(), epk.end(), salt.begin());
    std::copy(agreement_key.begin(), agreement_key.end(), salt.begin() + 32);
    crypto::Wiped<std::array<std::uint8_t, 64>> okm;
    if (!crypto::hkdf_sha256(salt, shared, crypto::as_bytes(KDF_LABEL), okm.value)) return false;
    std::copy_n(okm.value.begin(), 32, out.request_key.begin());
    std::copy_n(okm.value.begin() + 32, 32, out.reply_key.begin());
    return true;
}

std::string signed_message(const crypto::Key32& epk, std::string_view nonce, std::string_view ct) {
    std::string msg;
    msg.reserve(SIGNATURE_TAG.size() + epk.size() + nonce.size() + ct.size());
    msg.append(SIGNATURE_TAG);
    msg.append(crypto::as_text(epk));
    msg.append(nonce);
    msg.append(ct);
    return msg;
}

}  // namespace corvane
