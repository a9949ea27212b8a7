// Numbers as text, the same whatever the process locale says. The desktop window runs in the user's
// locale (GTK sets it from the environment), and our users' locale writes a decimal comma: every number
// that goes on the wire, into a file or into a fixed format is written here.
#pragma once

#include <string>

namespace torvak {

// v with exactly `decimals` digits after a decimal point, as printf("%.*f") writes it in the C locale
// (halves round to even); "nan", "inf" and "-inf" for the non-finite values.
std::string fixedText(double v, int decimals);

}  // namespace torvak
