/*
 * Brackets C++ library includes in a header that may come after kernel
 * headers: their min, max and current macros are set aside until
 * nk/cxx_end.h. No include guard: every use needs both halves.
 */
#pragma push_macro("min")
#pragma push_macro("max")
#pragma push_macro("current")
#undef min
#undef max
#undef current
