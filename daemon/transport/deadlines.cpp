#include "daemon/transport/deadlines.h"

#include <sys/socket.h>

#include <cstdlib>
#include <vector>

namespace webcfgd {

namespace {
// How often deadlines are looked at: their precision.
constexpr auto kTick = std::chrono::milliseconds(200);
}  // namespace

void ConnectionDeadlines::start() {
    stopping_ = false;
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> hold(lock_);
        while (!stopping_) {
            wake_.wait_for(hold, kTick);
            const Clock::time_point now = Clock::now();
            for (auto &[connection, entry] : entries_) {
                if (!entry.timed || entry.deadline > now) continue;
                // The descriptor stays open until the server closes it, which
                // comes after closed(): shutting it down here is safe.
                shutdown(entry.fd, SHUT_RDWR);
                entry.timed = false;
            }
        }
    });
}

void ConnectionDeadlines::stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ConnectionDeadlines::opened(MHD_Connection *connection, int fd, const std::string &client) {
    std::lock_guard<std::mutex> hold(lock_);
    entries_[connection] = Entry{fd, fd >= 0, Clock::now() + limit_, client};
    if (entries_.size() > highWater_) shedOne();
}

void ConnectionDeadlines::shedOne() {
    // The entries by client, each client's run counted: the C library's
    // qsort, where a hash map of counts by client costs the device's flash
    // about 800 bytes of template code.
    std::vector<Entry *> byClient;
    byClient.reserve(entries_.size());
    for (auto &[connection, entry] : entries_) byClient.push_back(&entry);
    if (byClient.empty()) return;  // nothing to shed, and qsort must not see a null array
    std::qsort(byClient.data(), byClient.size(), sizeof(Entry *), [](const void *a, const void *b) {
        return (*static_cast<Entry *const *>(a))->client.compare((*static_cast<Entry *const *>(b))->client);
    });
    Entry *victim = nullptr;
    size_t most = 0;
    for (size_t start = 0, end; start < byClient.size(); start = end) {
        for (end = start + 1; end < byClient.size() && byClient[end]->client == byClient[start]->client;) ++end;
        const size_t count = end - start;
        for (size_t i = start; i < end; ++i) {
            Entry &entry = *byClient[i];
            if (!entry.timed) continue;  // the daemon's turn, or shut down already
            if (count > most || (count == most && victim && entry.deadline < victim->deadline)) {
                victim = &entry;
                most = count;
            }
        }
    }
    if (!victim) return;
    shutdown(victim->fd, SHUT_RDWR);
    victim->timed = false;
}

void ConnectionDeadlines::closed(MHD_Connection *connection) {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.erase(connection);
}

void ConnectionDeadlines::clientsTurn(MHD_Connection *connection) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(connection);
    if (it == entries_.end() || it->second.fd < 0) return;
    it->second.timed = true;
    it->second.deadline = Clock::now() + limit_;
}

void ConnectionDeadlines::serversTurn(MHD_Connection *connection) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(connection);
    if (it != entries_.end()) it->second.timed = false;
}

}  // namespace webcfgd
