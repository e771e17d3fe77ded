// Asio and Beast are compiled once, here; every other source includes their headers with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION set, which keeps the
// heavy template bodies out of the rest of the build.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
