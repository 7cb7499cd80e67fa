#pragma once
// Small helpers shared by the service tests: a temporary folder and the PostgreSQL server the suite starts.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/temp_folder.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVANE_TEST_SANITIZED 1
#endif
#endif

namespace corvane::server::testing {

// The shared temporary folder, with the files a service test writes into it.
class TempDir : public corvane::testing_support::TempFolder {
public:
    std::string file(const std::string& name) const { return (path() / name).string(); }
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
        std::string path = file(name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
};

// The PostgreSQL URI the service suite exports; empty when the tests run without a server.
inline std::string postgres_uri() {
    const char* uri = std::getenv("CORVANE_TEST_POSTGRES");
    return uri ? uri : "";
}

// Without a server the PostgreSQL cases skip, unless the suite that started one demands them.
#define CORVANE_NEED_POSTGRES()                                                                   \
    do {                                                                                          \
        if (::corvane::server::testing::postgres_uri().empty()) {                                 \
            if (std::getenv("CORVANE_REQUIRE_POSTGRES")) FAIL() << "CORVANE_TEST_POSTGRES unset"; \
            GTEST_SKIP() << "no PostgreSQL server (tests/suites/50-service.sh starts one)";       \
        }                                                                                         \
    } while (0)

// Addresses unique to one test run, so reruns against the same database never collide.
inline std::string unique_email(const std::string& local) {
    static const std::string run =
        std::to_string(std::random_device{}()) + std::to_string(std::random_device{}());
    return local + "." + run + "@example.com";
}

// While it lives, the process may map only `headroom` bytes more than it maps now, so a large allocation
// fails as it does on a machine out of memory. Only the soft limit moves, so it can be put back.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(std::size_t headroom) {
        ::getrlimit(RLIMIT_AS, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = mapped_now() + headroom;
        m_set = ::setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &m_saved); }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
    bool set() const { return m_set; }

    static std::size_t mapped_now() {
        std::ifstream status("/proc/self/status");
        std::string word;
        while (status >> word)
            if (word == "VmSize:") {
                std::size_t kib = 0;
                status >> kib;
                return kib * 1024;
            }
        return 0;
    }

private:
    rlimit m_saved{};
    bool m_set = false;
};

// Sanitizers reserve terabytes of address space up front, so an address-space limit tells nothing there.
#ifdef CORVANE_TEST_SANITIZED
#define CORVANE_NEED_ADDRESS_SPACE_LIMIT() \
    GTEST_SKIP() << "address-space limits mean nothing under a sanitizer"
#else
#define CORVANE_NEED_ADDRESS_SPACE_LIMIT() \
    do {                                   \
    } while (0)
#endif

}  // namespace corvane::server::testing
