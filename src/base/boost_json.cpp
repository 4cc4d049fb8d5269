// Boost.JSON's compiled part, built once for the whole program: every other file includes only its headers.
#include <boost/json/src.hpp>
