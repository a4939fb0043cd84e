// Exponential, logarithm, sine, cosine and arctangent in double precision, written out here
// so that every build computes the same bits: C libraries differ in the last bit, and the
// synth's output must not depend on which one a platform links. Each result lies within a
// few units in the last place of the exact value, so a result rounded on to single precision
// is the correctly rounded one in all but rare cases.
#pragma once

namespace q7::elementary {

double exp2(double x);
double exp(double x);
double log2(double x);  // -infinity at 0, NaN below
double sin(double x);   // full accuracy for |x| < 2^20, still finite and bounded beyond
double cos(double x);
double atan(double x);

constexpr double kPi = 0x1.921fb54442d18p+1;

}  // namespace q7::elementary
