// A waiting operation's completion handler, kept until another strand has its outcome,
// then resumed on the handler's own executor (a coroutine continues where it runs).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <utility>

namespace pf::http {

template <class... Args>
class PendingCompletion {
public:
    PendingCompletion() = default;
    template <class Handler>
    explicit PendingCompletion(Handler h) : impl_(std::make_unique<Impl<Handler>>(std::move(h))) {}

    explicit operator bool() const { return impl_ != nullptr; }

    // Posts the handler with `args` to its executor; leaves this empty.
    void complete(Args... args) {
        auto impl = std::move(impl_);
        impl->complete(std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void complete(Args... args) = 0;
    };
    template <class Handler>
    struct Impl final : Base {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void complete(Args... args) override {
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, [h = std::move(handler), args...]() mutable { std::move(h)(std::move(args)...); });
        }
        Handler handler;
    };
    std::unique_ptr<Base> impl_;
};

// Completes `h` with `args` on its own executor, never inline.
template <class Handler, class... Args>
void completeLater(Handler h, Args... args) {
    PendingCompletion<Args...>(std::move(h)).complete(std::move(args)...);
}

}  // namespace pf::http
