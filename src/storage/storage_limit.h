#pragma once

#include <string>

// The storage limit as ".limit" states it: leading white space, an optional sign, decimal
// digits up to the first other character; 0 without digits.
int parseLimit(const std::string& text);
