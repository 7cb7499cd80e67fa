#include "server/service/http/admission.h"

namespace corvane::server {

std::string address_key(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_string();
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string client_group(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_string();
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    for (std::size_t i = 6; i < bytes.size(); ++i) bytes[i] = 0;
    return boost::asio::ip::address_v6(bytes).to_string() + "/48";
}

Admission::Decision Admission::admit(const boost::asio::ip::address& peer) {
    Decision d;
    std::string key = address_key(peer);
    std::lock_guard lock(m_mutex);
    bool capped = m_limits.per_address > 0 && !(m_limits.exempt_loopback && peer.is_loopback());
    if (capped) {
        auto it = m_per_address.find(key);
        if (it != m_per_address.end() && it->second >= m_limits.per_address) {
            d.verdict = Verdict::AddressFull;
            return d;
        }
    }
    if (m_open - m_evicting >= m_limits.max_connections) {
        // At most max_connections groups: a walk over them is cheap next to the connection it replaces.
        const std::list<Ticket*>* crowd = nullptr;
        for (const auto& [group, tickets] : m_waiting)
            if (!crowd || tickets.size() > crowd->size() ||
                (tickets.size() == crowd->size() && tickets.front()->m_number < crowd->front()->m_number))
                crowd = &tickets;
        if (!crowd) {
            d.verdict = Verdict::ServerFull;
            return d;
        }
        Ticket* oldest = crowd->front();
        oldest->stop_waiting();  // may erase *crowd
        oldest->m_evicted = true;
        ++m_evicting;
        // Null when that connection is already going away; its slot comes back all the same.
        d.victim = oldest->m_connection.lock();
    }
    ++m_open;
    ++m_per_address[key];
    d.ticket.reset(new Ticket(*this, std::move(key), client_group(peer), ++m_admitted));
    return d;
}

int Admission::open() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

std::vector<std::shared_ptr<Cuttable>> Admission::everyone() const {
    std::vector<std::shared_ptr<Cuttable>> out;
    std::lock_guard lock(m_mutex);
    for (Ticket* t : m_live)
        if (auto c = t->m_connection.lock()) out.push_back(std::move(c));
    return out;
}

void Admission::Ticket::enlist(std::weak_ptr<Cuttable> connection) {
    std::lock_guard lock(m_owner.m_mutex);
    m_connection = std::move(connection);
    m_live_at = m_owner.m_live.insert(m_owner.m_live.end(), this);
    m_listed = true;
    if (!m_evicted) {
        auto& group = m_owner.m_waiting[m_group];
        m_waiting_at = group.insert(group.end(), this);
        m_waiting = true;
    }
}

// With the owner's mutex held.
void Admission::Ticket::stop_waiting() {
    if (!m_waiting) return;
    m_waiting = false;
    auto group = m_owner.m_waiting.find(m_group);
    group->second.erase(m_waiting_at);
    if (group->second.empty()) m_owner.m_waiting.erase(group);
}

void Admission::Ticket::working() {
    std::lock_guard lock(m_owner.m_mutex);
    stop_waiting();
}

Admission::Ticket::~Ticket() {
    std::lock_guard lock(m_owner.m_mutex);
    stop_waiting();
    if (m_listed) m_owner.m_live.erase(m_live_at);
    if (m_evicted) --m_owner.m_evicting;
    --m_owner.m_open;
    auto it = m_owner.m_per_address.find(m_key);
    if (it != m_owner.m_per_address.end() && --it->second <= 0) m_owner.m_per_address.erase(it);
}

void RefusalTally::count(Admission::Verdict verdict, const std::string& address_key) {
    if (verdict == Admission::Verdict::ServerFull) {
        ++m_summary.server_full;
        return;
    }
    ++m_summary.address_full;
    // Bounded: a flood from many addresses must not grow this without end.
    auto it = m_by_address.find(address_key);
    if (it == m_by_address.end() && m_by_address.size() >= 1024) return;
    int n = ++m_by_address[address_key];
    if (n > m_summary.top_count) {
        m_summary.top_count = n;
        m_summary.top_address = address_key;
    }
}

RefusalTally::Summary RefusalTally::take() {
    Summary out = std::move(m_summary);
    m_summary = {};
    m_by_address.clear();
    return out;
}

}  // namespace corvane::server
