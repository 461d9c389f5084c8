// number_text.h -- the text of a single-precision number item.
#pragma once

#include <string>

// Sign position, up to 7 significant digits rounded half away from zero on the exact
// binary value, positional or exponent form, and one trailing space: " 12 ", "-.5 ",
// " 1.677722E+07 ".
std::string number_text(float value);
