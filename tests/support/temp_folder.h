#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the test is done.
// Each test makes its own, so tests run side by side (ctest -j) never share one.
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace corvane::testing_support {

class TempFolder {
public:
    // The hint ends the folder's name: a test of non-ASCII paths passes one.
    explicit TempFolder(const std::filesystem::path& hint = {}) {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::filesystem::path candidate =
                std::filesystem::temp_directory_path() / ("corvane-test-" + std::to_string(random()) + "-");
            candidate += hint;
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) {
                m_path = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot make a temporary folder");
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

}  // namespace corvane::testing_support
