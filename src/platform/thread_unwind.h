// The exception a system's thread cancellation (and thread exit) unwinds a thread with, where it
// has one: a catch-all must let it go on, or the C runtime ends the process.
#pragma once

#include <cstddef>  // says which C++ library this is

#if defined(__GLIBCXX__) && !defined(_WIN32)
#include <cxxabi.h>
namespace velq::platform {
using ThreadUnwind = abi::__forced_unwind;
}
#else
namespace velq::platform {
struct ThreadUnwind {};  // never thrown here
}
#endif
