// The compiled part of Asio's TLS streams (the program builds Asio separately, see
// base/asio.cpp); the checks' handshakes are its only user.
#include <boost/asio/ssl/impl/src.hpp>
