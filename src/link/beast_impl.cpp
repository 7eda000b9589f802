// The one translation unit that compiles Beast's out-of-line code (every user includes its headers
// with BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
