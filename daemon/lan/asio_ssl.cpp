// Asio's TLS support, compiled once and only into the engine (separate-compilation
// mode, like src/asio/asio_impl.cpp): the application never links libssl.
#include <boost/asio/ssl/impl/src.hpp>
