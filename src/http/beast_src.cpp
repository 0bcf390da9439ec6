// The compiled parts of Beast, built once for server.cpp (separate compilation); Asio's is in base.
#include <boost/beast/src.hpp>
