/* Restores the macros nk/cxx_begin.h set aside. No include guard. */
#pragma pop_macro("current")
#pragma pop_macro("max")
#pragma pop_macro("min")
