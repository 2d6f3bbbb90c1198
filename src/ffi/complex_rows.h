#pragma once

// The complex twins of the catalogue's rows (catalogue.def). A twin is its
// row's text compiled where the back-end names (Chol, Klu, Umf) stand for
// their complex descriptions, with the row's signature bound WideComplex
// (sig::Complexified) and, for its own narrow twin, NarrowComplex. So a twin
// shares its row's body, checks and messages, and a row cannot gain or lose
// a twin by an edit elsewhere.
//
// CORVANE_COMPLEX_<backend>(...) keeps its arguments for a back end that has
// a complex description and drops them for one that has none yet.

// A build defining CORVANE_WITHOUT_COMPLEX_TWINS has none (the sanitizer
// builds of the C++ tests, which call no twin: they spare compiling them).

#ifdef CORVANE_WITHOUT_COMPLEX_TWINS
#define CORVANE_COMPLEX_kChol(...)
#define CORVANE_COMPLEX_kKlu(...)
#define CORVANE_COMPLEX_kUmf(...)
#else
#define CORVANE_COMPLEX_kChol(...) __VA_ARGS__
#define CORVANE_COMPLEX_kKlu(...) __VA_ARGS__
#define CORVANE_COMPLEX_kUmf(...) __VA_ARGS__
#endif
#define CORVANE_COMPLEX_kMumps(...)
