#pragma once

// The binding signatures. Each names its implementation type and binds
// its arguments, results and attributes in declaration order; every handler
// entry is one of these with an implementation and a back end (catalogue.def).

#include <complex>
#include <cstdint>

#include "xla/ffi/api/ffi.h"

namespace corvane::sig {

namespace ffi = xla::ffi;

using S32 = ffi::Buffer<ffi::S32>;
using S64 = ffi::Buffer<ffi::S64>;
using F64 = ffi::Buffer<ffi::F64>;
using F64Out = ffi::ResultBuffer<ffi::F64>;
using F32 = ffi::Buffer<ffi::F32>;
using F32Out = ffi::ResultBuffer<ffi::F32>;
using S64Out = ffi::ResultBuffer<ffi::S64>;
using S32Out = ffi::ResultBuffer<ffi::S32>;
using Int64Span = ffi::Span<const int64_t>;

using C128 = ffi::Buffer<ffi::C128>;
using C64 = ffi::Buffer<ffi::C64>;

// The width and field of a signature's values, right-hand sides, results and
// tokens as bound. Every implementation is written for the wide form of its
// field (Impl below names its types: float64 or complex128 values, int64
// tokens); a row bound Narrow or NarrowComplex takes float32 or complex64
// values and results and tokens of four int32 words (a JAX program with x64
// off has no 64-bit arrays), and its entry widens them around the same
// implementation (ffi/widening.h). A complex row's scalar results (log-
// determinants, signs, condition estimates) are complex too, so that every
// floating buffer of a row has one type.
struct Wide {
  using Value = F64;
  using Token = S64;
  using Wider = Wide;
};
struct Narrow {
  using Value = F32;
  using Token = S32;
  using Wider = Wide;
};
struct WideComplex {
  using Value = C128;
  using Token = S64;
  using Wider = WideComplex;
};
struct NarrowComplex {
  using Value = C64;
  using Token = S32;
  using Wider = WideComplex;
};

// What an implementation of a signature bound W takes: its field's wide values.
template <typename W>
using In = typename W::Wider::Value;
template <typename W>
using Out = ffi::Result<In<W>>;

// The buffers of an implementation whose values are of C++ type T (double or
// std::complex<double>).
template <typename T>
struct FieldOf;
template <>
struct FieldOf<double> {
  using type = Wide;
};
template <>
struct FieldOf<std::complex<double>> {
  using type = WideComplex;
};
template <typename T>
using ValuesOf = In<typename FieldOf<T>::type>;
template <typename T>
using ValuesOutOf = Out<typename FieldOf<T>::type>;

// `Sig` with every `From` among its template arguments, at any depth, made `To`.
template <typename T, typename From, typename To>
struct Rebound {
  using type = T;
};
template <typename From, typename To>
struct Rebound<From, From, To> {
  using type = To;
};
template <template <typename...> class S, typename... A, typename From, typename To>
struct Rebound<S<A...>, From, To> {
  using type = S<typename Rebound<A, From, To>::type...>;
};

// `Sig` bound Narrow (a float32 twin) or WideComplex (a complex twin); the
// complex twin's own narrow twin is Narrowed<Complexified<Sig>>.
template <typename Sig>
using Narrowed = typename Rebound<typename Rebound<Sig, Wide, Narrow>::type, WideComplex,
                                  NarrowComplex>::type;
template <typename Sig>
using Complexified = typename Rebound<Sig, Wide, WideComplex>::type;

// The one attribute of TripletSolve and TokenSolve: "mode" for CHOLMOD, "trans" for LU.
struct ModeAttr {
  static constexpr const char* kName = "mode";
};
struct TransAttr {
  static constexpr const char* kName = "trans";
};

// Solve with the matrix given as triplets.
template <typename Attr, typename W = Wide>
struct TripletSolve {
  using Impl = ffi::Error (*)(S32 Ai, S32 Aj, In<W> Ax, In<W> b, Out<W> x, int64_t mode_or_trans);
  static auto bind() {
    return ffi::Ffi::Bind()
        .template Arg<S32>()  // Ai
        .template Arg<S32>()  // Aj
        .template Arg<typename W::Value>()  // Ax
        .template Arg<typename W::Value>()  // b
        .template Ret<typename W::Value>()  // x
        .template Attr<int64_t>(Attr::kName);
  }
};

// Results (a log-determinant, selected entries of the inverse) from the
// triplets and the dimension.
template <typename W>
struct TripletScalarOf {
  using Impl = ffi::Error (*)(S32 Ai, S32 Aj, In<W> Ax, Out<W> out, int64_t n);
  static auto bind() {
    return ffi::Ffi::Bind()
        .template Arg<S32>()  // Ai
        .template Arg<S32>()  // Aj
        .template Arg<typename W::Value>()  // Ax
        .template Ret<typename W::Value>()  // out
        .template Attr<int64_t>("n");
  }
};
using TripletScalar = TripletScalarOf<Wide>;

// Chained solves; right-hand sides and results are variadic tails.
template <typename W>
struct ChainedSolveOf {
  using Impl = ffi::Error (*)(S32 Ai, S32 Aj, F64 Ax, ffi::RemainingArgs rhs,
                              ffi::RemainingRets outs, Int64Span mode_chain,
                              Int64Span chain_lens, int64_t want_logdet, int64_t n);
  static auto bind() {
    return ffi::Ffi::Bind()
        .template Arg<S32>()      // Ai
        .template Arg<S32>()      // Aj
        .template Arg<typename W::Value>()      // Ax
        .RemainingArgs()  // right-hand sides
        .RemainingRets()  // solutions, then the optional log-determinant
        .template Attr<Int64Span>("mode_chain")
        .template Attr<Int64Span>("chain_lens")
        .template Attr<int64_t>("want_logdet")
        .template Attr<int64_t>("n");
  }
};
using ChainedSolve = ChainedSolveOf<Wide>;

// The kept-factor signatures read the call's device ordinal first: a token
// is made for, and only answers on, that device (state/token_store.h).

// Factor the triplets and return a token.
template <typename W>
struct TripletFactorOf {
  using Impl = ffi::Error (*)(int32_t device, S32 Ai, S32 Aj, In<W> Ax, S64Out token, int64_t n);
  static auto bind() {
    return ffi::Ffi::Bind()
        .template Ctx<ffi::DeviceOrdinal>()
        .template Arg<S32>()  // Ai
        .template Arg<S32>()  // Aj
        .template Arg<typename W::Value>()  // Ax
        .template Ret<typename W::Token>()  // token
        .template Attr<int64_t>("n");
  }
};
using TripletFactor = TripletFactorOf<Wide>;

// Solve with a kept factor.
template <typename Attr, typename W = Wide>
struct TokenSolve {
  using Impl = ffi::Error (*)(int32_t device, S64 token, In<W> b, Out<W> x, int64_t mode_or_trans);
  static auto bind() {
    return ffi::Ffi::Bind()
        .template Ctx<ffi::DeviceOrdinal>()
        .template Arg<typename W::Token>()  // token
        .template Arg<typename W::Value>()  // b
        .template Ret<typename W::Value>()  // x
        .template Attr<int64_t>(Attr::kName);
  }
};

// Log-determinant of a kept factor.
template <typename W>
struct TokenScalarOf {
  using Impl = ffi::Error (*)(int32_t device, S64 token, Out<W> out);
  static auto bind() {
    return ffi::Ffi::Bind()
        .template Ctx<ffi::DeviceOrdinal>()
        .template Arg<typename W::Token>()   // token
        .template Ret<typename W::Value>();  // out
  }
};
using TokenScalar = TokenScalarOf<Wide>;

// Solve after a low-rank update or downdate.
template <typename W>
struct UpdownSolveOf {
  using Impl = ffi::Error (*)(S32 Ai, S32 Aj, F64 Ax, F64 C, F64 b, F64Out x, F64Out logdet,
                              int64_t mode, int64_t downdate);
  static auto bind() {
    return ffi::Ffi::Bind()
        .template Arg<S32>()  // Ai
        .template Arg<S32>()  // Aj
        .template Arg<typename W::Value>()  // Ax
        .template Arg<typename W::Value>()  // C
        .template Arg<typename W::Value>()  // b
        .template Ret<typename W::Value>()  // x
        .template Ret<typename W::Value>()  // logdet
        .template Attr<int64_t>("mode")
        .template Attr<int64_t>("downdate");
  }
};
using UpdownSolve = UpdownSolveOf<Wide>;

// A scan of the triplets' indices alone.
struct IndexScan {
  using Impl = ffi::Error (*)(S32 Ai, S32 Aj, S32Out out);
  static auto bind() {
    return ffi::Ffi::Bind()
        .Arg<S32>()   // Ai
        .Arg<S32>()   // Aj
        .Ret<S32>();  // out
  }
};

// The distributed handlers (ffi/dist_handlers.h). Each takes "comm", the
// Fortran handle of its MPI communicator, and is collective over it. Each
// also takes `after` and gives `done`, scalars that carry no data: a
// program passes one call's `done` as the next call's `after`, a dependency
// XLA keeps, so that every process makes its collective calls in one order.

// Solve with this process's share of the triplets; b and x whole on every
// process. Bound WideComplex, the values, b and x are complex128 (`after`
// and `done` stay float64).
template <typename W>
struct DistSolveOf {
  using Impl = ffi::Error (*)(F64 after, S32 Ai, S32 Aj, In<W> Ax, In<W> b, Out<W> x,
                              F64Out done, int64_t comm, int64_t trans);
  static auto bind() {
    return ffi::Ffi::Bind()
        .template Arg<F64>()                // after
        .template Arg<S32>()                // Ai
        .template Arg<S32>()                // Aj
        .template Arg<typename W::Value>()  // Ax
        .template Arg<typename W::Value>()  // b
        .template Ret<typename W::Value>()  // x
        .template Ret<F64>()                // done
        .template Attr<int64_t>("comm")
        .template Attr<int64_t>("trans");
  }
};
using DistSolve = DistSolveOf<Wide>;

// (sign, log |det A|, whether entries below the diagonal are unread) from
// this process's share, and with "inverse" set, A⁻ᵀ at its entries (else zeros).
template <typename W>
struct DistLogdetOf {
  using Impl = ffi::Error (*)(F64 after, S32 Ai, S32 Aj, In<W> Ax, Out<W> out, Out<W> inverse,
                              F64Out done, int64_t comm, int64_t inverse_wanted, int64_t n);
  static auto bind() {
    return ffi::Ffi::Bind()
        .template Arg<F64>()                // after
        .template Arg<S32>()                // Ai
        .template Arg<S32>()                // Aj
        .template Arg<typename W::Value>()  // Ax
        .template Ret<typename W::Value>()  // out: sign, log |det A|, upper triangle only
        .template Ret<typename W::Value>()  // inverse: one value per entry
        .template Ret<F64>()                // done
        .template Attr<int64_t>("comm")
        .template Attr<int64_t>("inverse")
        .template Attr<int64_t>("n");
  }
};
using DistLogdet = DistLogdetOf<Wide>;

// A kept factor of the distributed matrix.
template <typename W>
struct DistFactorOf {
  using Impl = ffi::Error (*)(F64 after, S32 Ai, S32 Aj, In<W> Ax, S64Out token, F64Out done,
                              int64_t comm, int64_t n);
  static auto bind() {
    return ffi::Ffi::Bind()
        .template Arg<F64>()                // after
        .template Arg<S32>()                // Ai
        .template Arg<S32>()                // Aj
        .template Arg<typename W::Value>()  // Ax
        .template Ret<S64>()                // token
        .template Ret<F64>()                // done
        .template Attr<int64_t>("comm")
        .template Attr<int64_t>("n");
  }
};
using DistFactor = DistFactorOf<Wide>;

// Solve with a kept distributed factor.
template <typename W>
struct DistTokenSolveOf {
  using Impl = ffi::Error (*)(F64 after, S64 token, In<W> b, Out<W> x, F64Out done, int64_t comm,
                              int64_t trans);
  static auto bind() {
    return ffi::Ffi::Bind()
        .template Arg<F64>()                // after
        .template Arg<S64>()                // token
        .template Arg<typename W::Value>()  // b
        .template Ret<typename W::Value>()  // x
        .template Ret<F64>()                // done
        .template Attr<int64_t>("comm")
        .template Attr<int64_t>("trans");
  }
};
using DistTokenSolve = DistTokenSolveOf<Wide>;

// (sign, log |det A|) of a kept distributed factor.
template <typename W>
struct DistTokenScalarOf {
  using Impl = ffi::Error (*)(F64 after, S64 token, Out<W> out, F64Out done, int64_t comm);
  static auto bind() {
    return ffi::Ffi::Bind()
        .template Arg<F64>()                // after
        .template Arg<S64>()                // token
        .template Ret<typename W::Value>()  // out
        .template Ret<F64>()                // done
        .template Attr<int64_t>("comm");
  }
};
using DistTokenScalar = DistTokenScalarOf<Wide>;

// Sig with one more argument after its others: the numbering of a batched
// call's items in the whole batch, int32 (first, total), so that a batch the
// caller split over devices or processes names a failing item by its place
// in the whole. The binding counts arguments apart from results and
// attributes, so the operand is the call's last argument.
template <typename Impl>
struct WithNumbering;
template <typename... Params>
struct WithNumbering<ffi::Error (*)(Params...)> {
  using type = ffi::Error (*)(Params..., S32 numbering);
};

template <typename Sig>
struct Numbered {
  using Impl = typename WithNumbering<typename Sig::Impl>::type;
  static auto bind() { return Sig::bind().template Arg<S32>(); }
};

}  // namespace corvane::sig
