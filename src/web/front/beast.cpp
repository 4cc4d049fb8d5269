// Beast's and Asio's compiled parts, built once: every other file includes only their headers, with the
// separate-compilation macros set for the whole program.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
