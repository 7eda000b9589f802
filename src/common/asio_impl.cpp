// The one translation unit that compiles Asio's out-of-line code (the rest of the program includes
// its headers with BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
