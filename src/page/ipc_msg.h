#pragma once
#include <string>

namespace corvane {

// A message the start page posted to /ipc; absent fields are empty.
struct IpcMsg {
    std::string type;
    std::string email;
    std::string password;
    std::string lang;
    std::string site;
    bool operator==(const IpcMsg&) const = default;
};

}  // namespace corvane
