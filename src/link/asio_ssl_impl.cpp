// The one translation unit that compiles Asio's TLS code (the rest of the program includes its
// headers with BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/ssl/impl/src.hpp>
