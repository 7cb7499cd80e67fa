#pragma once
// Who gets a connection: a cap on open connections overall and one per client address. When the server is
// full, a connection still waiting for its request is closed to make room, so a crowd of idle connections
// cannot lock everyone else out: the one that has waited longest in the client group (client_group) holding
// the most waiting connections, so a flood from one network evicts its own connections and not the clients
// still in their handshake. Only when every connection is busy with a request is a new one refused.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/service/limits/keyed_hash.h"

namespace corvane::server {

// Why the server closes a connection before it is done.
enum class Cut { Evicted, Stopping };

class Cuttable {
public:
    virtual ~Cuttable() = default;
    // From any thread; the connection closes itself on its own executor.
    virtual void cut(Cut why) = 0;
};

struct AdmissionLimits {
    int max_connections = 512;
    int per_address = 32;  // 0: no per-address cap
    // Behind a proxy on loopback every client arrives from the proxy's address; capping it would cap all.
    bool exempt_loopback = false;
};

// The key a client is counted under: its address, or its /64 for IPv6, as one subscriber usually holds a
// whole /64.
std::string address_key(const boost::asio::ip::address& address);

// The group eviction takes from: an IPv4 address, or an IPv6 /48, the most one site is usually given.
std::string client_group(const boost::asio::ip::address& address);

class Admission {
public:
    enum class Verdict { Admitted, AddressFull, ServerFull };
    class Ticket;
    struct Decision {
        Verdict verdict = Verdict::Admitted;
        std::unique_ptr<Ticket> ticket;    // when admitted; gives the slot back when destroyed
        std::shared_ptr<Cuttable> victim;  // to be cut with Cut::Evicted to make room
    };

    explicit Admission(AdmissionLimits limits) : m_limits(limits) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    Decision admit(const boost::asio::ip::address& peer);
    int open() const;
    int max_connections() const { return m_limits.max_connections; }
    // Every connection holding a ticket, for the end of the stop grace.
    std::vector<std::shared_ptr<Cuttable>> everyone() const;

private:
    AdmissionLimits m_limits;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, int, KeyedHash> m_per_address;
    int m_open = 0;
    int m_evicting = 0;         // cut to make room but not gone yet
    std::list<Ticket*> m_live;  // every ticket
    // Tickets whose request has not arrived yet, by client group, oldest first.
    std::unordered_map<std::string, std::list<Ticket*>, KeyedHash> m_waiting;
    std::uint64_t m_admitted = 0;  // numbers tickets in the order they came
};

class Admission::Ticket {
public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // The connection is in place and waiting for its request: it may be evicted, oldest first.
    void enlist(std::weak_ptr<Cuttable> connection);
    // Its request is in: from now on it is only cut at the end of a stop.
    void working();

private:
    friend class Admission;
    Ticket(Admission& owner, std::string key, std::string group, std::uint64_t number)
        : m_owner(owner), m_key(std::move(key)), m_group(std::move(group)), m_number(number) {}
    void stop_waiting();
    Admission& m_owner;
    std::string m_key;
    std::string m_group;
    std::uint64_t m_number;
    // Guarded by the owner's mutex.
    std::weak_ptr<Cuttable> m_connection;
    bool m_listed = false;
    bool m_waiting = false;
    bool m_evicted = false;
    std::list<Ticket*>::iterator m_live_at, m_waiting_at;
};

// Refused connections, counted between two summary lines: a line each would let a flood fill the disk.
class RefusalTally {
public:
    struct Summary {
        int address_full = 0;
        std::string top_address;  // the address refused most often for its cap
        int top_count = 0;
        int server_full = 0;
    };
    void count(Admission::Verdict verdict, const std::string& address_key);
    bool empty() const { return m_summary.address_full == 0 && m_summary.server_full == 0; }
    Summary take();

private:
    Summary m_summary;
    std::unordered_map<std::string, int, KeyedHash> m_by_address;
};

}  // namespace corvane::server
