// The compiled parts of Beast and of Asio's TLS stream, built once for server.cpp (separate
// compilation); the rest of Asio is in base.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
