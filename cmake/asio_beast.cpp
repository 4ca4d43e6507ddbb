// The non-template parts of Boost.Asio (with its SSL layer) and Boost.Beast,
// compiled once for the whole tree. Every file of the tree is built with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (see
// Brindlet.cmake), so the headers only declare these functions and this file
// defines them, instead of each file that uses Asio compiling its own copy.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
