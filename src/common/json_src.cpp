// The one translation unit that compiles Boost.JSON's sources (header-only use).
#include <boost/json/src.hpp>
