/*
 * Closes a connection's transport and words its read and write failures, naming the operation and
 * both endpoints where the operating system reported the error.
 */
#include "http/client/connection.hpp"

#include "http/client/io_text.hpp"
#include "http/strand.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_category.hpp>

namespace pf::http::client {

Strand strandFor(const asio::any_io_executor& ex) { return makeStrand(ex); }

void Connection::close() {
    // The stream is null until a dial has set it.
    if (stream) stream->close();
}

core::Error Connection::readError(const error_code& ec, bool withinMessage) const {
    if (isEndOfStream(ec)) return core::Error(std::string(endOfStreamText(withinMessage)));
    // Errors of other categories, such as TLS ones, carry their own text without the endpoints.
    if (ec.category() == boost::system::system_category())
        return core::Error(socketErrorText("read", local, remote, ec));
    return core::Error(errorText(ec));
}

core::Error Connection::writeError(const error_code& ec) const {
    if (ec.category() == boost::system::system_category())
        return core::Error(socketErrorText("write", local, remote, ec));
    return core::Error(errorText(ec));
}

}  // namespace pf::http::client
