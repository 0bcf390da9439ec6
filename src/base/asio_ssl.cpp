// The compiled part of Asio's TLS streams, built once beside the rest of Asio (base/asio.cpp)
// for every library that speaks TLS: the admin server and the checks' handshakes.
#include <boost/asio/ssl/impl/src.hpp>
