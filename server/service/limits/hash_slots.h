#pragma once
// A bound on the password hashes running at once. Each Argon2id hash holds its whole memory cost (64 MiB to
// 1 GiB) while it runs; past what the machine can hold, more parallel hashes do not finish sooner, they fail
// for lack of memory.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "server/service/api/credentials.h"

namespace corvane::server {

class HashSlots {
public:
    explicit HashSlots(int slots) : m_total(slots > 0 ? slots : 1), m_free(m_total) {}
    HashSlots(const HashSlots&) = delete;
    HashSlots& operator=(const HashSlots&) = delete;

    // Held while one hash runs; gives the slot back when it goes.
    class Slot {
    public:
        explicit Slot(HashSlots& owner) : m_owner(&owner) {}
        Slot(Slot&& other) noexcept : m_owner(other.m_owner) { other.m_owner = nullptr; }
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (m_owner) m_owner->release();
        }

    private:
        HashSlots* m_owner;
    };

    // A slot, waiting up to `wait` for one to come free; nullopt when none did.
    std::optional<Slot> acquire(std::chrono::milliseconds wait);
    int available();
    // Hashes holding a slot, and requests waiting for one right now.
    int running();
    int waiting();

private:
    void release();

    std::mutex m_mutex;
    std::condition_variable m_freed;
    int m_total;
    int m_free;
    int m_waiting = 0;
};

// One slot per core, but no more than half the memory holds at `cost`: half of the physical memory or of
// the address-space limit (ulimit -v), whichever is smaller. At least one.
int default_hash_slots(HashCost cost);

}  // namespace corvane::server
