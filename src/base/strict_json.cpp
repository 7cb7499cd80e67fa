#include "base/strict_json.h"

#include <set>
#include <vector>

namespace corvane::json {

using nlohmann::json;

std::optional<json> parse_strict(std::string_view text) {
    // nlohmann skips a UTF-8 byte-order mark on its own, and a NUL would end C-string readers early.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return std::nullopt;

    // One set of member names per open object, to refuse a name given twice.
    std::vector<std::set<std::string>> seen;
    bool bad = false;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
        if (bad) return false;
        switch (event) {
            case json::parse_event_t::object_start:
                seen.emplace_back();
                [[fallthrough]];
            case json::parse_event_t::array_start:
                if (depth >= MAX_DEPTH) bad = true;
                break;
            case json::parse_event_t::object_end:
                if (!seen.empty()) seen.pop_back();
                break;
            case json::parse_event_t::key:
                if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) bad = true;
                break;
            default:
                break;
        }
        return !bad;
    };
    try {
        json value = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
        if (bad || value.is_discarded()) return std::nullopt;
        return value;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

namespace {
template <class Check>
Field lookup(const json& object, std::string_view name, const json*& found, Check is_type) {
    if (!object.is_object()) return Field::WrongType;
    auto it = object.find(name);
    if (it == object.end()) return Field::Missing;
    if (it->is_null()) return Field::Null;
    if (!is_type(*it)) return Field::WrongType;
    found = &*it;
    return Field::Ok;
}
}  // namespace

Field get_string(const json& object, std::string_view name, std::string& out) {
    const json* v = nullptr;
    Field f = lookup(object, name, v, [](const json& j) { return j.is_string(); });
    if (f == Field::Ok) out = v->get_ref<const std::string&>();
    return f;
}

Field get_bool(const json& object, std::string_view name, bool& out) {
    const json* v = nullptr;
    Field f = lookup(object, name, v, [](const json& j) { return j.is_boolean(); });
    if (f == Field::Ok) out = v->get<bool>();
    return f;
}

Field get_u64(const json& object, std::string_view name, std::uint64_t& out) {
    const json* v = nullptr;
    // Integers that fit in int64 parse as number_integer; a non-negative one is fine as well.
    Field f = lookup(object, name, v, [](const json& j) {
        return j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0);
    });
    if (f == Field::Ok)
        out = v->is_number_unsigned() ? v->get<std::uint64_t>()
                                      : static_cast<std::uint64_t>(v->get<std::int64_t>());
    return f;
}

std::string write_compact(const json& value) {
    // Strict replacement keeps invalid UTF-8 from throwing; our own texts are valid UTF-8 anyway.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string string_literal(std::string_view text) { return write_compact(json(std::string(text))); }

}  // namespace corvane::json
