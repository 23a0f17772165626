#include "http/client/connection.hpp"

#include "http/client/io_text.hpp"
#include "http/strand.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_category.hpp>

namespace pf::http::client {
namespace {

std::string hopText(const std::string& local, const std::string& remote) {
    if (local.empty() || remote.empty()) return {};
    return " " + local + "->" + remote;
}

}  // namespace

Strand strandFor(const asio::any_io_executor& ex) { return makeStrand(ex); }

void Connection::close() {
    if (stream) stream->close();
}

core::Error Connection::readError(const error_code& ec, bool withinMessage) const {
    if (isEndOfStream(ec)) return core::Error(withinMessage ? "unexpected EOF" : "EOF");
    if (ec.category() == boost::system::system_category())
        return core::Error("read tcp" + hopText(local, remote) + ": read: " + errorText(ec));
    return core::Error(errorText(ec));
}

core::Error Connection::writeError(const error_code& ec) const {
    if (ec.category() == boost::system::system_category())
        return core::Error("write tcp" + hopText(local, remote) + ": write: " + errorText(ec));
    return core::Error(errorText(ec));
}

}  // namespace pf::http::client
