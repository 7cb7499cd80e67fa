#include "service/trust_store.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace corvane::trust {
namespace {

struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;
using Clock = std::chrono::steady_clock;

constexpr auto MAX_AGE = std::chrono::hours(24);

struct Cache {
    std::mutex mutex;
    Store system;  // the bundle and the folder alone
    Clock::time_point loaded{};
    std::size_t loads = 0;
    // The last store with an extra file, and the file's name and text it was built from.
    Store combined;
    std::string extra_file;
    std::string extra_text;
};

// Never destroyed: connections may still hold the stores while the process ends, after OpenSSL's own
// clean-up has run.
Cache& cache() {
    static Cache* const c = new Cache;
    return *c;
}

// libcurl's defaults: the bundle is read now, the folder is looked up by subject during verification.
Store load_system(const char* file, const char* dir) {
    Store store(X509_STORE_new());
    if (!store || (file != nullptr && X509_STORE_load_file(store.get(), file) != 1) ||
        (dir != nullptr && X509_STORE_load_path(store.get(), dir) != 1))
        return {};
    return store;
}

// The system store's certificates (shared, not parsed again), the folder, and the extra file.
Store load_combined(X509_STORE* system, const char* dir, const std::string& extra_file) {
    Store store(X509_STORE_new());
    if (!store) return {};
    STACK_OF(X509)* certs = X509_STORE_get1_all_certs(system);
    if (certs == nullptr) return {};
    bool ok = true;
    for (int i = 0; i < sk_X509_num(certs) && ok; ++i)
        ok = X509_STORE_add_cert(store.get(), sk_X509_value(certs, i)) == 1;
    sk_X509_pop_free(certs, X509_free);
    if (!ok || (dir != nullptr && X509_STORE_load_path(store.get(), dir) != 1) ||
        X509_STORE_load_file(store.get(), extra_file.c_str()) != 1)
        return {};
    return store;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

}  // namespace

bool install(void* ssl_ctx, const char* system_file, const char* system_dir, const std::string& extra_file) {
    std::string extra_text;
    if (!extra_file.empty() && !read_file(extra_file, extra_text)) return false;

    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    const auto now = Clock::now();
    if (!c.system || now - c.loaded >= MAX_AGE) {
        Store fresh = load_system(system_file, system_dir);
        ++c.loads;
        if (!fresh) return false;
        c.system = std::move(fresh);
        c.loaded = now;
        c.combined.reset();  // built on the old system store
    }
    X509_STORE* store = c.system.get();
    if (!extra_file.empty()) {
        if (!c.combined || c.extra_file != extra_file || c.extra_text != extra_text) {
            c.combined = load_combined(c.system.get(), system_dir, extra_file);
            if (!c.combined) return false;
            c.extra_file = extra_file;
            c.extra_text = std::move(extra_text);
        }
        store = c.combined.get();
    }
    // The connection takes its own reference; the store is only read from here on (OpenSSL locks the
    // lookups that fill its cache), so connections on several threads share it safely.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return true;
}

std::size_t system_loads() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.loads;
}

}  // namespace corvane::trust
