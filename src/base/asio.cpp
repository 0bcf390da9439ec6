// Asio's compiled part, built once for every library that waits on the event loop (separate
// compilation keeps each user's build quick and the program with one copy of it).
#include <boost/asio/impl/src.hpp>
