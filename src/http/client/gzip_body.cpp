/*
 * Inflates a gzip body on demand: a read takes compressed bytes from the inner reader into input_
 * only once zlib has used up the previous ones, and decodes straight into the caller's buffer. The
 * z_stream carries the decoding state from read to read, and the flags tell the end of a member
 * from the end of the body. The first failure closes the inner reader and is returned again by
 * later reads.
 */
#include "http/client/gzip_body.hpp"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace pf::http::client {
namespace {

namespace asio = boost::asio;

constexpr std::size_t inputSize = 16 * 1024;

class GzipBody final : public BodyReader {
public:
    explicit GzipBody(std::unique_ptr<BodyReader> inner) : inner_(std::move(inner)) {}
    ~GzipBody() override {
        if (started_) inflateEnd(&z_);
    }

    asio::awaitable<core::Result<std::size_t>> read(asio::mutable_buffer out) override {
        if (failure_) co_return *failure_;
        if (done_ || out.size() == 0) co_return std::size_t(0);
        if (!started_) {
            z_ = {};
            // Adding 16 to the window bits makes zlib accept a gzip wrapper only, not a zlib one.
            if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) co_return fail("gzip: cannot start decoding");
            started_ = true;
            input_.resize(inputSize);
        }
        for (;;) {
            if (z_.avail_in == 0 && !innerEnded_) {
                // next_in points into input_, so refilling it before avail_in reaches 0 would
                // overwrite bytes not yet decoded.
                auto n = co_await inner_->read(asio::buffer(input_));
                if (!n) co_return fail(n.error());
                if (*n == 0) {
                    innerEnded_ = true;
                } else {
                    z_.next_in = reinterpret_cast<Bytef*>(input_.data());
                    z_.avail_in = static_cast<uInt>(*n);
                    sawInput_ = true;
                }
            }
            if (z_.avail_in == 0 && innerEnded_) {
                // Ending inside a member is an error, while a body without a single byte is a
                // valid empty one.
                if (sawInput_ && !memberEnded_) co_return fail("unexpected EOF");
                done_ = true;
                co_return std::size_t(0);
            }
            // Resetting only once further bytes have arrived keeps memberEnded_ true at a proper
            // end, which the check above relies on.
            if (memberEnded_) {  // more bytes after a complete member: the next member
                inflateReset(&z_);
                memberEnded_ = false;
            }
            z_.next_out = static_cast<Bytef*>(out.data());
            // avail_out is a uInt, so a larger buffer is capped rather than its size truncated.
            z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
            std::size_t before = z_.avail_out;
            int rc = inflate(&z_, Z_NO_FLUSH);
            std::size_t produced = before - z_.avail_out;
            if (rc == Z_STREAM_END)
                memberEnded_ = true;
            else if (rc != Z_OK && rc != Z_BUF_ERROR)
                co_return fail(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
            // Returning 0 would mean the end of the body, so input that yields no output, such as
            // a header alone, goes round again.
            if (produced != 0) co_return produced;
        }
    }

    void close() override { inner_->close(); }
    bool atEnd() const override {
        // Input left over counts as not ended, since it may start another member.
        return done_ || (z_.avail_in == 0 && (innerEnded_ || (memberEnded_ && inner_->atEnd())));
    }

private:
    core::Error fail(core::Error e) {
        failure_ = e;
        inner_->close();
        return e;
    }
    core::Error fail(const std::string& text) { return fail(core::Error(text)); }

    std::unique_ptr<BodyReader> inner_;
    std::vector<char> input_;
    z_stream z_{};
    bool started_ = false, innerEnded_ = false, sawInput_ = false, memberEnded_ = false, done_ = false;
    std::optional<core::Error> failure_;
};

}  // namespace

std::unique_ptr<BodyReader> makeGzipBody(std::unique_ptr<BodyReader> compressed) {
    return std::make_unique<GzipBody>(std::move(compressed));
}

}  // namespace pf::http::client
