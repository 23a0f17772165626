// Strands for connections. A strand over the io_context's own executor fits inside an
// any_io_executor; a strand over an any_io_executor does not, and the reference-counted
// copy Asio then allocates is freed too early under concurrent use in this Boost
// release (seen as a use-after-free when a connection ends). So strands are always made
// over the innermost io_context executor when there is one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace pf::http {

inline boost::asio::any_io_executor makeStrand(const boost::asio::any_io_executor& ex) {
    namespace asio = boost::asio;
    using IoExecutor = asio::io_context::executor_type;
    if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
    if (const auto* s = ex.target<asio::strand<IoExecutor>>()) return asio::make_strand(s->get_inner_executor());
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return makeStrand(s->get_inner_executor());
    return asio::make_strand(ex);
}

}  // namespace pf::http
