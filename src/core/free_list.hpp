// Spare objects kept per thread, so that the next request on the same thread finds its
// buffers allocated instead of asking the allocator for them again.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace pf::core {

// At most `Capacity` spare `T`s per thread. `Tag` keeps the lists of different users apart.
//
// A coroutine may resume on another thread between two uses of the list, so its address is
// looked up afresh on every call: `list()` is never inlined, which keeps the compiler from
// computing the thread-local address once and reusing the first thread's list.
template <class T, std::size_t Capacity, class Tag = T>
class ThreadFreeList {
public:
    // A spare object of the calling thread, or null when there is none.
    static std::unique_ptr<T> take() {
        auto& spare = list();
        if (spare.empty()) return nullptr;
        std::unique_ptr<T> object = std::move(spare.back());
        spare.pop_back();
        return object;
    }
    // Keeps `object` for the calling thread; frees it when the list is full.
    static void give(std::unique_ptr<T> object) {
        auto& spare = list();
        if (spare.size() >= Capacity) return;
        if (spare.capacity() == 0) spare.reserve(Capacity);
        spare.push_back(std::move(object));
    }

private:
    [[gnu::noinline]] static std::vector<std::unique_ptr<T>>& list() {
        thread_local std::vector<std::unique_ptr<T>> spare;
        return spare;
    }
};

}  // namespace pf::core
