// The completion token of the operations the system awaits with their error as a value,
// never as an exception: `auto [ec, n] = co_await s.async_read_some(buffer, asTuple);`.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace pf::http {

inline constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
using AsTuple = std::remove_const_t<decltype(asTuple)>;

}  // namespace pf::http
