/*
 * Links entries into a doubly linked list under one mutex, so adding and removing take constant
 * time and a shutdown sweep sees a consistent list.
 */
#include "http/server/connection_set.hpp"

#include <sys/socket.h>

namespace pf::http::server {

bool ConnectionSet::add(ConnectionEntry& entry) {
    std::lock_guard lock(mutex_);
    // An entry already listed is not linked twice.
    if (closed_ || entry.listed_) return !closed_;
    entry.prev_ = nullptr;
    entry.next_ = first_;
    if (first_ != nullptr) first_->prev_ = &entry;
    first_ = &entry;
    entry.listed_ = true;
    ++size_;
    return true;
}

void ConnectionSet::remove(ConnectionEntry& entry) {
    // Waits out a running sweep, which therefore cannot use the descriptor after this returns.
    std::lock_guard lock(mutex_);
    if (!entry.listed_) return;
    (entry.prev_ != nullptr ? entry.prev_->next_ : first_) = entry.next_;
    if (entry.next_ != nullptr) entry.next_->prev_ = entry.prev_;
    entry.prev_ = entry.next_ = nullptr;
    entry.listed_ = false;
    --size_;
}

void ConnectionSet::shutDownAll() {
    std::lock_guard lock(mutex_);
    // Set under the sweep's lock, so a concurrent add() is either swept or refused.
    closed_ = true;
    forEach([](const ConnectionEntry& e) { ::shutdown(e.fd_, SHUT_RDWR); });
}

// Leaves `closed_` alone, so add() still accepts entries afterwards.
void ConnectionSet::shutDownIdle() {
    std::lock_guard lock(mutex_);
    forEach([](const ConnectionEntry& e) {
        if (!e.busy.load()) ::shutdown(e.fd_, SHUT_RDWR);
    });
}

std::size_t ConnectionSet::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

}  // namespace pf::http::server
