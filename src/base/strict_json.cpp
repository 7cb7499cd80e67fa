#include "base/strict_json.h"

#include <cstdint>
#include <cstring>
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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the run of plain string bytes at `p`: printable ASCII (DEL included, as JSON allows it)
// other than the quote and the backslash. Eight bytes at a time with the usual bit tests for "some byte
// is zero / below n"; the word holding the first byte that is not plain is then looked at byte by byte.
std::size_t plain_run(const char* p, std::size_t n) {
    constexpr std::uint64_t ONES = 0x0101010101010101, HIGHS = 0x8080808080808080;
    auto has_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v = 0;
        std::memcpy(&v, p + i, 8);
        const std::uint64_t stop = (v & HIGHS) | ((v - ONES * 0x20) & ~v & HIGHS) |
                                   has_zero(v ^ (ONES * '"')) | has_zero(v ^ (ONES * '\\'));
        if (stop != 0) break;
    }
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    }
    return i;
}

}  // namespace

bool scan_plain_string_members(std::string_view text, std::span<const std::string_view> names,
                               std::span<std::string_view> values) {
    if (names.empty() || names.size() > 64 || values.size() != names.size()) return false;
    const char* p = text.data();
    const char* const end = p + text.size();
    auto skip_space = [&] {
        while (p != end && is_space(*p)) ++p;
    };
    auto take = [&](char c) {
        if (p == end || *p != c) return false;
        ++p;
        return true;
    };
    // A string whose JSON text is its value: a plain run closed by a quote.
    auto plain_string = [&](std::string_view& out) {
        if (!take('"')) return false;
        const std::size_t n = plain_run(p, static_cast<std::size_t>(end - p));
        if (n == static_cast<std::size_t>(end - p) || p[n] != '"') return false;
        out = {p, n};
        p += n + 1;
        return true;
    };
    std::uint64_t seen = 0;
    skip_space();
    if (!take('{')) return false;
    for (std::size_t m = 0; m < names.size(); ++m) {
        std::string_view name, value;
        skip_space();
        if (!plain_string(name)) return false;
        std::size_t k = 0;
        while (k < names.size() && names[k] != name) ++k;
        // An unknown member or one named twice: parse_strict decides.
        if (k == names.size() || (seen >> k & 1) != 0) return false;
        seen |= std::uint64_t{1} << k;
        skip_space();
        if (!take(':')) return false;
        skip_space();
        if (!plain_string(value)) return false;
        values[k] = value;
        skip_space();
        if (!take(m + 1 < names.size() ? ',' : '}')) return false;
    }
    skip_space();
    return p == end;
}

bool read_string_members(std::string_view text, std::span<const std::string_view> names,
                         std::span<std::string_view> values, std::string& storage) {
    if (scan_plain_string_members(text, names, values)) return true;
    const auto value = parse_strict(text);
    if (!value || !value->is_object() || values.size() != names.size()) return false;
    std::vector<const std::string*> found;
    std::size_t total = 0;
    for (std::string_view name : names) {
        const auto it = value->find(name);
        if (it == value->end() || !it->is_string()) return false;
        found.push_back(&it->get_ref<const std::string&>());
        total += found.back()->size();
    }
    storage.clear();
    storage.reserve(total);
    for (const std::string* s : found) storage += *s;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // An empty value points nowhere, so nothing dangles when `storage` moves.
        values[i] = found[i]->empty() ? std::string_view{}
                                      : std::string_view(storage).substr(offset, found[i]->size());
        offset += found[i]->size();
    }
    return true;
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
