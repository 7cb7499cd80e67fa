#pragma once
// The saved sign-in: one small JSON file under the roaming root, shared by every running copy.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "seam/os.h"

namespace corvane {

// An empty token means there is no usable session.
struct Session {
    std::string email;
    std::string token;
    bool operator==(const Session&) const = default;
};

inline constexpr std::string_view SESSION_FILE_NAME = "session.json";

// The roaming product folder (created on the way, failures ignored) + "session.json".
std::filesystem::path session_path(platform::Os& os);

// None when the file is unusable, the token is empty, or the token is one of our protected blobs that the
// protection store cannot open right now (the file is then left as it is, so the session comes back later).
std::optional<Session> load_session(platform::Os& os);

// The e-mail of a valid file, even with an empty token; the empty text otherwise. Does not unprotect.
std::string saved_email(platform::Os& os);

// Replaces the whole file atomically. Failures (protection, folder, write) are ignored: the controller keeps
// its session in memory and only the next launch notices. The controller saves through SessionSaver
// (session_saver.h), which runs the two halves below on a worker.
void save_session(platform::Os& os, const Session& session);
void forget_token(platform::Os& os, std::string_view email);

// The file's text for the session, its token protected (which may wait for the keyring); nullopt when
// protection failed and the save is to be abandoned.
std::optional<std::string> session_file_for(platform::Os& os, const Session& session);
// Replaces the file with the text; false when it could not.
bool write_session_file(platform::Os& os, std::string_view text);

// The file's text for a session whose token is already in its stored form: {"email":..,"token":..}, compact.
std::string session_file_text(std::string_view email, std::string_view stored_token);

}  // namespace corvane
