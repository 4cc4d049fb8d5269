// Boost.URL's compiled part, built once.
#include <boost/url/src.hpp>
