// One exchange through the Windows build's call_service with waits of the caller's choosing, for the
// exchange table the wine suite runs against the Linux test service (tests/win32/exchanges.sh).
//
//   exchange_probe URL AGREEMENT_KEY VERIFY_KEY CA_FILE HEADER_MS BODY_MS
//
// Prints "reply:" and the reply's message, or the message the launcher would show.
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "base/lang.h"
#include "platform/win32/win32_os.h"
#include "service/service_client.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: exchange_probe URL AGREEMENT_KEY VERIFY_KEY CA_FILE HEADER_MS BODY_MS\n";
        return 2;
    }
    _setmode(_fileno(stdout), _O_BINARY);  // "\n" as on Linux
    corvane::platform::win32::Win32Os os;
    corvane::ServiceConfig config = corvane::default_service_config(os);
    config.base_url = argv[1];
    config.agreement_key = argv[2];
    config.verify_key = argv[3];
    config.extra_ca_file = argv[4];
    config.header_timeout = std::chrono::milliseconds(std::atoll(argv[5]));
    config.body_timeout = std::chrono::milliseconds(std::atoll(argv[6]));
    corvane::set_english(true);
    corvane::service_init();
    const corvane::Outcome outcome = corvane::call_service(
        corvane::RequestObject{{"a", "session"}, {"token", "T"}, {"want", "full"}}, config);
    if (const auto* reply = std::get_if<corvane::Reply>(&outcome)) {
        std::cout << "reply:" << reply->msg << "\n";
        return 0;
    }
    std::cout << std::get<corvane::UserMessage>(outcome).text << "\n";
    return 1;
}
