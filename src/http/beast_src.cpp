// The compiled parts of Asio and Beast, built once for server.cpp (separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
