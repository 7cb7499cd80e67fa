// corvane-check: one real exchange with a Corvane service, exactly as the launcher makes it, for operators
// who need to know that their service answers a launcher correctly before they ship.
//
//   corvane-check [--url BASE_URL] [--agreement-key B64] [--verify-key B64] [--ca-file PEM] [--lang en|zh]
//                 member=value...
//
// A member given as `name=-` takes its value from the first line of standard input, so that a password never
// shows in the process list. Exit status 0 with the decrypted reply on standard output; 1 with the user's
// message; 2 on a usage error. On Windows the arguments arrive as UTF-16 and everything is written as the
// same UTF-8 bytes as on Linux.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/lang.h"
#include "base/system_locale.h"
#include "service/service_client.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "platform/win32/win32_text.h"
#endif

#include "base/random.h"

namespace {

constexpr std::string_view USAGE =
    "usage: corvane-check [--url BASE_URL] [--agreement-key B64] [--verify-key B64] [--ca-file PEM]\n"
    "                     [--lang en|zh] member=value...\n"
    "Runs one exchange with the Corvane service as the launcher does and prints the reply text, or the\n"
    "message the launcher would show. Defaults are the build's own settings. A member given as name=-\n"
    "takes its value from the first line of standard input (one member at most). Examples:\n"
    "  corvane-check a=session token=T want=full\n"
    "  corvane-check a=login email=a@example.com password=- want=full <password-file\n";

int usage(std::string_view problem) {
    std::cerr << "corvane-check: " << problem << "\n" << USAGE;
    return 2;
}

// argv[0] left out.
int run(const std::vector<std::string>& args) {
    corvane::SystemRandom random;
    corvane::ServiceConfig config = corvane::default_service_config(random);
    corvane::RequestObject request;
    // Like the launcher: the user's interface language unless --lang says otherwise.
    corvane::Lang lang = corvane::interface_lang(corvane::system_ui_locale());
    bool read_stdin = false;

    const std::size_t argc = args.size();
    for (std::size_t i = 0; i < argc; ++i) {
        const std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        }
        if (arg.starts_with("--")) {
            if (arg != "--url" && arg != "--agreement-key" && arg != "--verify-key" && arg != "--ca-file" &&
                arg != "--lang")
                return usage("unknown option " + std::string(arg));
            if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
            const std::string value = args[++i];
            if (arg == "--url")
                config.base_url = value;
            else if (arg == "--agreement-key")
                config.agreement_key = value;
            else if (arg == "--verify-key")
                config.verify_key = value;
            else if (arg == "--ca-file")
                config.extra_ca_file = value;
            else if (value == "en" || value == "zh")
                lang = corvane::lang_of(value, lang);
            else
                return usage("--lang takes en or zh");
            continue;
        }
        const auto eq = arg.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return usage("expected member=value, got '" + std::string(arg) + "'");
        const std::string name(arg.substr(0, eq));
        std::string value(arg.substr(eq + 1));
        if (value == "-") {
            if (read_stdin) return usage("only one member can be read from standard input");
            read_stdin = true;
            if (!std::getline(std::cin, value)) return usage("no line on standard input for " + name);
            if (value.ends_with('\r')) value.pop_back();
        }
        request[name] = std::move(value);
    }
    if (request.empty()) return usage("no request members given");
    if (!config.base_url.starts_with("https://")) return usage("--url must be an https:// address");
    while (config.base_url.ends_with('/')) config.base_url.pop_back();

    corvane::set_lang(lang);
    corvane::service_init();
    std::string received;
    const corvane::Outcome outcome = corvane::call_service(std::move(request), config, &received);
    if (std::holds_alternative<corvane::Reply>(outcome)) {
        std::cout << received << "\n";
        return 0;
    }
    std::cout << std::get<corvane::UserMessage>(outcome).text << "\n";
    return 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    // Bytes out exactly as on Linux: no line-end translation, no code page.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(corvane::platform::win32::narrow(argv[i]));
    return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
