#pragma once
// What every granted sign-in delivers: the tools script and the version block. Swapped whole on SIGHUP, so
// a request sees either the old pair or the new one, never half of each.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::server {

struct VersionBlock {
    std::string latest;
    std::string min;  // "" when unset: the launcher refuses a block with a member missing
    std::string url;
};

struct Content {
    std::string script;
    std::optional<VersionBlock> app;  // none when no "latest" is configured
};

class ContentStore {
public:
    explicit ContentStore(std::shared_ptr<const Content> initial) : m_current(std::move(initial)) {}
    std::shared_ptr<const Content> get() const {
        std::lock_guard lock(m_mutex);
        return m_current;
    }
    void replace(std::shared_ptr<const Content> next) {
        std::lock_guard lock(m_mutex);
        m_current = std::move(next);
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const Content> m_current;
};

}  // namespace corvane::server
