// The compiled parts of Asio's TLS layer and of Beast, built once for the whole program
// (BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION are defined for every
// target).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
