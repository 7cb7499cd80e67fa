#include "session/session_store.h"

#include "base/base64.h"
#include "base/strict_json.h"
#include "base/utf8.h"
#include "session/app_folder.h"

namespace corvane {
namespace {

struct FileRecord {
    std::string email;
    std::string token;  // as stored: empty, a protected blob in base64, or a plain token
};

// Strict: one JSON object, "email" and "token" present once each and both strings; other members ignored.
// parse_strict already refuses a byte-order mark, a repeated member, trailing text and bad UTF-8.
std::optional<FileRecord> read_record(platform::Os& os) {
    std::optional<std::string> text = os.read_file(session_path(os));
    if (!text) return std::nullopt;
    std::optional<nlohmann::json> value = json::parse_strict(*text);
    if (!value || !value->is_object()) return std::nullopt;
    FileRecord record;
    if (json::get_string(*value, "email", record.email) != json::Field::Ok) return std::nullopt;
    if (json::get_string(*value, "token", record.token) != json::Field::Ok) return std::nullopt;
    return record;
}

enum class TokenRead { Token, Unavailable };

// Stored form -> token. Plain tokens and foreign base64 read as themselves; our own blob that cannot be
// opened now is not turned into a token, because sending it would end the good session it stands for.
TokenRead read_token(platform::Os& os, const std::string& stored, std::string& token) {
    token = stored;
    if (stored.empty()) return TokenRead::Token;
    std::optional<std::string> blob = base64::decode(stored);
    if (!blob) return TokenRead::Token;
    platform::Unprotected opened = os.unprotect(*blob);
    switch (opened.status) {
        case platform::UnprotectStatus::Opened:
            if (valid_utf8(opened.plaintext)) token = std::move(opened.plaintext);
            return TokenRead::Token;
        case platform::UnprotectStatus::Unavailable:
            token.clear();
            return TokenRead::Unavailable;
        case platform::UnprotectStatus::NotOurs:
            break;
    }
    return TokenRead::Token;
}

}  // namespace

std::filesystem::path session_path(platform::Os& os) {
    return app_data_dir(os, platform::Root::Roaming) / SESSION_FILE_NAME;
}

std::optional<Session> load_session(platform::Os& os) {
    std::optional<FileRecord> record = read_record(os);
    if (!record) return std::nullopt;
    Session session{record->email, {}};
    if (read_token(os, record->token, session.token) == TokenRead::Unavailable) return std::nullopt;
    if (session.token.empty()) return std::nullopt;
    return session;
}

std::string saved_email(platform::Os& os) {
    std::optional<FileRecord> record = read_record(os);
    return record ? record->email : std::string();
}

std::string session_file_text(std::string_view email, std::string_view stored_token) {
    // Written by hand so the member order is "email" then "token", whatever the JSON writer sorts.
    return "{\"email\":" + json::string_literal(email) + ",\"token\":" + json::string_literal(stored_token) +
           "}";
}

std::optional<std::string> session_file_for(platform::Os& os, const Session& session) {
    std::string stored;
    if (!session.token.empty()) {
        std::optional<std::string> blob = os.protect(session.token);
        if (!blob) return std::nullopt;  // abandoned: the file keeps its earlier content
        stored = base64::encode(*blob);
    }
    return session_file_text(session.email, stored);
}

bool write_session_file(platform::Os& os, std::string_view text) {
    // A failed replace leaves the old file whole.
    return os.replace_file(session_path(os), text);
}

void save_session(platform::Os& os, const Session& session) {
    if (std::optional<std::string> text = session_file_for(os, session)) (void)write_session_file(os, *text);
}

void forget_token(platform::Os& os, std::string_view email) {
    save_session(os, Session{std::string(email), {}});
}

}  // namespace corvane
