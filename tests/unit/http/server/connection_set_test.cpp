#include "http/server/connection_set.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace pf::http::server;

namespace {

// A connected pair of sockets: the set's entries hold `near`; a shutdown of it shows at `far`
// as the end of the stream.
struct SocketPair {
    int near = -1, far = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        near = fds[0];
        far = fds[1];
    }
    ~SocketPair() {
        ::close(near);
        ::close(far);
    }
    // Whether the far end reads the end of the stream at once (the near end was shut down).
    bool shutDown() const {
        pollfd p{far, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
        char c;
        return ::recv(far, &c, 1, MSG_DONTWAIT) == 0;
    }
};

}  // namespace

// Entries leave from the front, the middle and the end; removing twice, or one never
// added, changes nothing; the descriptors left are still the ones shut down.
TEST(ConnectionSet, RemovesEntriesFromAnyPlaceAndOnlyOnce) {
    for (int removed : {0, 1, 2}) {
        SCOPED_TRACE(removed);
        ConnectionSet set(Handler{});
        std::array<SocketPair, 3> sockets;
        std::vector<std::unique_ptr<ConnectionEntry>> entries;
        for (auto& s : sockets) {
            entries.push_back(std::make_unique<ConnectionEntry>(s.near));
            ASSERT_TRUE(set.add(*entries.back()));
        }
        ConnectionEntry never(-1);
        set.remove(never);
        EXPECT_EQ(set.size(), 3u);
        set.remove(*entries[removed]);
        set.remove(*entries[removed]);
        EXPECT_EQ(set.size(), 2u);
        set.shutDownAll();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(sockets[i].shutDown(), i != removed) << i;
        for (auto& e : entries) set.remove(*e);
        EXPECT_EQ(set.size(), 0u);
    }
}

TEST(ConnectionSet, DrainShutsIdleOnesAndCloseRefusesNewOnes) {
    ConnectionSet set(Handler{});
    SocketPair idle, busy, late;
    ConnectionEntry idleEntry(idle.near), busyEntry(busy.near), lateEntry(late.near);
    ASSERT_TRUE(set.add(idleEntry));
    ASSERT_TRUE(set.add(busyEntry));
    busyEntry.busy = true;
    set.shutDownIdle();
    EXPECT_TRUE(idle.shutDown());
    EXPECT_FALSE(busy.shutDown());

    set.shutDownAll();
    EXPECT_TRUE(busy.shutDown());
    EXPECT_FALSE(set.add(lateEntry));
    EXPECT_EQ(set.size(), 2u);
    set.remove(lateEntry);  // never added: nothing
    set.remove(idleEntry);
    set.remove(busyEntry);
    EXPECT_EQ(set.size(), 0u);
}
