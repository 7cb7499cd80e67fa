#include "server/service/limits/hash_slots.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace corvane::server {

std::optional<HashSlots::Slot> HashSlots::acquire(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    ++m_waiting;
    bool got = m_freed.wait_for(lock, wait, [this] { return m_free > 0; });
    --m_waiting;
    if (!got) return std::nullopt;
    --m_free;
    return Slot(*this);
}

int HashSlots::available() {
    std::lock_guard lock(m_mutex);
    return m_free;
}

int HashSlots::running() {
    std::lock_guard lock(m_mutex);
    return m_total - m_free;
}

int HashSlots::waiting() {
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

void HashSlots::release() {
    {
        std::lock_guard lock(m_mutex);
        ++m_free;
    }
    m_freed.notify_one();
}

int default_hash_slots(HashCost cost) {
    unsigned long long cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned long long memory = 0;
    long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0)
        memory = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        memory = memory ? std::min<unsigned long long>(memory, limit.rlim_cur) : limit.rlim_cur;
    if (memory == 0 || cost.mem == 0) return static_cast<int>(std::min(cores, 1024ULL));
    return static_cast<int>(std::clamp(memory / 2 / cost.mem, 1ULL, std::min(cores, 1024ULL)));
}

}  // namespace corvane::server
