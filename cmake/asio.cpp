// The one translation unit holding Asio's and Beast's compiled parts; every
// other file includes their headers as declarations only.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
