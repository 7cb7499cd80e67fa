// Takes instance slots in the given local root and holds them until it is killed, so that tests can
// contend with another process. Usage: slot_holder <local root> [count]. For each slot taken it prints
// one line: number, base title, web-view folder name and "locked" or "unlocked", separated by tabs.
// clang-format off
#include <windows.h>  // first: shellapi.h relies on its types
// clang-format on
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/lang.h"
#include "platform/win32/win32_os.h"
#include "platform/win32/win32_text.h"
#include "shell/app_dirs.h"

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 2) return 2;
    corvane::platform::win32::Win32Os os;
    corvane::set_lang(corvane::interface_lang(os.ui_locale_name()));
    int count = argc > 2 ? std::wcstol(argv[2], nullptr, 10) : 1;
    std::vector<corvane::InstanceSlot> held;
    for (int i = 0; i < count; ++i) {
        held.push_back(corvane::acquire_instance_slot(os, argv[1]));
        const auto& slot = held.back();
        std::printf("%u\t%s\t%s\t%s\n", slot.number, corvane::base_title(slot.number).c_str(),
                    corvane::platform::win32::narrow(slot.webview_dir.filename().wstring()).c_str(),
                    slot.lock_file ? "locked" : "unlocked");
    }
    std::fflush(stdout);
    Sleep(INFINITE);
}
