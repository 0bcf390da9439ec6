// The compiled parts of Beast, built once for server.cpp (separate compilation); Asio, its TLS
// stream included, is in base.
#include <boost/beast/src.hpp>
