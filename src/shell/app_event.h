#pragma once
// The events other threads and the web view's hooks post into the UI thread's loop.
#include <string>
#include <variant>

#include "page/ipc_msg.h"
#include "service/records.h"

namespace corvane {

// What a service request was made for; travels to the worker and back.
enum class RequestKind { Restore, SignIn, Register, Retry, SignOut };

struct PageMessage {
    IpcMsg msg;
};

struct ServiceDone {
    std::string tag;  // the account e-mail the request was made for
    RequestKind kind = RequestKind::Restore;
    Outcome outcome;
};

struct TitleChanged {
    std::string title;
};

using AppEvent = std::variant<PageMessage, ServiceDone, TitleChanged>;

}  // namespace corvane
