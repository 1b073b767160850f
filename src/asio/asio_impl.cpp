// The one translation unit that compiles Asio and Beast (separate-compilation mode),
// so no other file pays for their implementation headers.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
