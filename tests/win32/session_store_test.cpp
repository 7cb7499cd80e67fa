// The session store's table over the real Win32 layer: DPAPI protects the token, files are replaced
// atomically.
#include "session/session_store.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/win32/win32_os.h"
#include "unit/session/session_store_cases.h"
#include "win32/test_support.h"

namespace corvane::platform::win32 {
namespace {

using testing::TempFolder;

// The real layer with its roaming folder in a scratch folder, so the prefix's own is left alone.
class ScratchRootOs : public Win32Os {
public:
    explicit ScratchRootOs(std::filesystem::path root) : m_root(std::move(root)) {}
    std::optional<std::filesystem::path> known_folder(Root) override { return m_root; }

private:
    std::filesystem::path m_root;
};

struct DpapiStore {
    TempFolder dir{L"store"};
    ScratchRootOs os{dir.path()};
    HANDLE held = INVALID_HANDLE_VALUE;
    store_cases::Harness h{os,
                           [this](bool fail) {
                               if (fail) {
                                   // Opened without any sharing, as another program might hold it.
                                   held = CreateFileW(session_path(os).c_str(), GENERIC_READ, 0, nullptr,
                                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                                   ASSERT_NE(held, INVALID_HANDLE_VALUE);
                               } else if (held != INVALID_HANDLE_VALUE) {
                                   CloseHandle(held);
                                   held = INVALID_HANDLE_VALUE;
                               }
                           },
                           [](const std::string& stored) {
                               std::string blob = base64::decode(stored).value_or("");
                               if (!blob.empty())
                                   blob.back() = static_cast<char>(blob.back() ^ 0x01);  // its signature
                               return base64::encode(blob);
                           }};
    ~DpapiStore() {
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    }
    store_cases::Harness& harness() { return h; }
};

CORVANE_SESSION_STORE_CASES(DpapiStoreCases, std::make_unique<DpapiStore>())

}  // namespace
}  // namespace corvane::platform::win32
