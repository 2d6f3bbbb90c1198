#pragma once

// The two value types the solvers take, real (double) and complex
// (std::complex<double>, laid out as two doubles), and what the layers above
// ask of either.

#include <cmath>
#include <complex>
#include <limits>
#include <type_traits>

namespace corvane {

using Complex = std::complex<double>;

template <typename T>
inline constexpr bool kIsComplex = std::is_same_v<T, Complex>;

// Doubles per value (a complex value is its real then its imaginary part).
template <typename T>
inline constexpr int kDoublesPer = kIsComplex<T> ? 2 : 1;

inline bool is_finite_value(double v) { return std::isfinite(v); }
inline bool is_finite_value(const Complex& v) {
  return std::isfinite(v.real()) && std::isfinite(v.imag());
}

// NaN, in both parts of a complex value.
template <typename T>
T nan_value() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if constexpr (kIsComplex<T>) {
    return T(nan, nan);
  } else {
    return nan;
  }
}

// The complex conjugate; a real value is its own.
inline double conjugate(double v) { return v; }
inline Complex conjugate(const Complex& v) { return std::conj(v); }

// The real part; a real value is its own.
inline double real_part(double v) { return v; }
inline double real_part(const Complex& v) { return v.real(); }

}  // namespace corvane
