#pragma once

// The entries of the rows bound sig::Narrow: what XLA hands them (float32
// values, right-hand sides and results; tokens of int32 words) becomes what
// the one implementation of the row takes (float64; tokens of int64 words)
// before the call, and the results are narrowed back after it. Arguments of
// the same type on both sides pass untouched, so for a Wide row this is the
// plain call.

#include <complex>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/backend.h"
#include "ffi/handler_support.h"
#include "ffi/signatures.h"
#include "xla/ffi/api/c_api.h"
#include "xla/ffi/api/ffi.h"

namespace corvane::widening {

using sig::F32;
using sig::F32Out;

// A buffer description of our own over memory of our own (or the caller's),
// which the implementation decodes as if XLA had sent it.
class OwnBuffer {
 public:
  OwnBuffer() = default;
  OwnBuffer(const OwnBuffer&) = delete;
  OwnBuffer& operator=(const OwnBuffer&) = delete;

  void describe(XLA_FFI_DataType dtype, void* data, ffi::Span<const int64_t> dims) {
    dims_.assign(dims.begin(), dims.end());
    raw_.struct_size = XLA_FFI_Buffer_STRUCT_SIZE;
    raw_.extension_start = nullptr;
    raw_.dtype = dtype;
    raw_.data = data;
    raw_.rank = static_cast<int64_t>(dims_.size());
    raw_.dims = dims_.data();
  }
  std::vector<int64_t>& dims() { return dims_; }
  XLA_FFI_Buffer* raw() { return &raw_; }

 private:
  std::vector<int64_t> dims_;
  XLA_FFI_Buffer raw_{};
};

inline int64_t element_count(ffi::Span<const int64_t> dims) {
  int64_t count = 1;
  for (int64_t d : dims) count *= d;  // the entry has checked that this fits
  return count;
}

// float32 elements as float64 (complex64 as complex128), and back.
template <typename Narrow, typename Wide>
void widen(const Narrow* from, Wide* to, int64_t count) {
  for (int64_t k = 0; k < count; ++k) to[k] = Wide(from[k]);
}
template <typename Wide, typename Narrow>
void narrow(const Wide* from, Narrow* to, int64_t count) {
  for (int64_t k = 0; k < count; ++k) to[k] = Narrow(from[k]);
}

// Token words: a pair of int32 words (low, high) along the last axis is one
// int64 word, so a JAX program without int64 arrays carries the same tokens.
inline ffi::Error pair_words(Backend backend, ffi::Span<const int64_t> dims,
                             std::vector<int64_t>& paired) {
  if (dims.size() == 0 || dims.back() % 2 != 0) {
    return invalid_argument(
        message(backend, "a token of int32 words must pair them along its last axis (..., 4)"));
  }
  paired.assign(dims.begin(), dims.end());
  paired.back() /= 2;
  return ffi::Error::Success();
}
inline void join_words(const int32_t* from, int64_t* to, int64_t count) {
  for (int64_t k = 0; k < count; ++k) {
    to[k] = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(from[2 * k])) |
                                 (static_cast<uint64_t>(static_cast<uint32_t>(from[2 * k + 1])) << 32));
  }
}
inline void split_words(const int64_t* from, int32_t* to, int64_t count) {
  for (int64_t k = 0; k < count; ++k) {
    const uint64_t word = static_cast<uint64_t>(from[k]);
    to[2 * k] = static_cast<int32_t>(static_cast<uint32_t>(word));
    to[2 * k + 1] = static_cast<int32_t>(static_cast<uint32_t>(word >> 32));
  }
}

// What a Widened is made from: one decoded argument, and whose handler it is
// (for the messages).
template <typename Given>
struct Source {
  Backend backend;
  Given& given;
};

// One decoded argument `Given` made the implementation's parameter `Target`:
// constructed in place (its buffer descriptions point into itself), then
// `status()`, `get()` for the call and `finish()` after it.
template <typename Target, typename Given>
class Widened;

template <typename T>
class Widened<T, T> {
 public:
  Widened(Source<T> from) : value_(std::move(from.given)) {}
  ffi::Error status() const { return ffi::Error::Success(); }
  T get() { return value_; }
  void finish() {}

 private:
  T value_;
};

// The wide type of each narrow one: float32 as float64, complex64 as complex128.
template <ffi::DataType kNarrow>
struct WideOf;
template <>
struct WideOf<ffi::DataType::F32> {
  static constexpr ffi::DataType kType = ffi::DataType::F64;
  static constexpr XLA_FFI_DataType kRaw = XLA_FFI_DataType_F64;
  using Element = double;
};
template <>
struct WideOf<ffi::DataType::C64> {
  static constexpr ffi::DataType kType = ffi::DataType::C128;
  static constexpr XLA_FFI_DataType kRaw = XLA_FFI_DataType_C128;
  using Element = std::complex<double>;
};

template <ffi::DataType kNarrow>
class Widened<ffi::Buffer<WideOf<kNarrow>::kType>, ffi::Buffer<kNarrow>> {
  using Wide = WideOf<kNarrow>;

 public:
  Widened(Source<ffi::Buffer<kNarrow>> from) {
    ffi::Buffer<kNarrow>& given = from.given;
    data_.resize(given.element_count());
    widen(given.typed_data(), data_.data(), static_cast<int64_t>(data_.size()));
    buffer_.describe(Wide::kRaw, data_.data(), given.dimensions());
  }
  ffi::Error status() const { return ffi::Error::Success(); }
  ffi::Buffer<Wide::kType> get() { return ffi::Buffer<Wide::kType>(buffer_.raw()); }
  void finish() {}

 private:
  std::vector<typename Wide::Element> data_;
  OwnBuffer buffer_;
};

template <ffi::DataType kNarrow>
class Widened<ffi::ResultBuffer<WideOf<kNarrow>::kType>, ffi::ResultBuffer<kNarrow>> {
  using Wide = WideOf<kNarrow>;

 public:
  Widened(Source<ffi::ResultBuffer<kNarrow>> from) : given_(from.given) {
    data_.assign(given_->element_count(), typename Wide::Element(0.0));
    buffer_.describe(Wide::kRaw, data_.data(), given_->dimensions());
  }
  ffi::Error status() const { return ffi::Error::Success(); }
  ffi::ResultBuffer<Wide::kType> get() {
    return ffi::ResultBuffer<Wide::kType>(ffi::Buffer<Wide::kType>(buffer_.raw()));
  }
  void finish() { narrow(data_.data(), given_->typed_data(), static_cast<int64_t>(data_.size())); }

 private:
  ffi::ResultBuffer<kNarrow> given_;
  std::vector<typename Wide::Element> data_;
  OwnBuffer buffer_;
};

template <>
class Widened<sig::S64, sig::S32> {
 public:
  Widened(Source<sig::S32> from) {
    sig::S32& given = from.given;
    status_ = pair_words(from.backend, given.dimensions(), buffer_.dims());
    if (!status_.success()) return;
    data_.resize(given.element_count() / 2);
    join_words(given.typed_data(), data_.data(), static_cast<int64_t>(data_.size()));
    std::vector<int64_t> dims = buffer_.dims();
    buffer_.describe(XLA_FFI_DataType_S64, data_.data(), dims);
  }
  ffi::Error status() const { return status_; }
  sig::S64 get() { return sig::S64(buffer_.raw()); }
  void finish() {}

 private:
  ffi::Error status_ = ffi::Error::Success();
  std::vector<int64_t> data_;
  OwnBuffer buffer_;
};

template <>
class Widened<sig::S64Out, sig::S32Out> {
 public:
  Widened(Source<sig::S32Out> from) : given_(from.given) {
    status_ = pair_words(from.backend, given_->dimensions(), buffer_.dims());
    if (!status_.success()) return;
    data_.assign(given_->element_count() / 2, 0);
    std::vector<int64_t> dims = buffer_.dims();
    buffer_.describe(XLA_FFI_DataType_S64, data_.data(), dims);
  }
  ffi::Error status() const { return status_; }
  sig::S64Out get() { return sig::S64Out(sig::S64(buffer_.raw())); }
  void finish() {
    if (status_.success()) {
      split_words(data_.data(), given_->typed_data(), static_cast<int64_t>(data_.size()));
    }
  }

 private:
  sig::S32Out given_;
  ffi::Error status_ = ffi::Error::Success();
  std::vector<int64_t> data_;
  OwnBuffer buffer_;
};

// A variadic tail of buffers: each float32 one widened, the rest described
// as they are (the implementation judges their types as for a Wide row).
template <typename Remaining, typename Kind, typename TypeTag>
class WidenedTail {
 public:
  WidenedTail(Backend backend, const Remaining& given, bool results)
      : results_(results), buffers_(given.size()) {
    const size_t size = given.size();
    wide_.resize(size);
    given_.resize(size);
    widened_.assign(size, false);
    types_.assign(size, TypeTag::kBuffer);
    pointers_.resize(size);
    for (size_t k = 0; k < size; ++k) {
      auto decoded = given.template get<ffi::AnyBuffer>(k);
      if (decoded.has_error()) {
        status_ = decoded.error();
        return;
      }
      ffi::AnyBuffer buffer = unwrap(*decoded);
      given_[k] = buffer.untyped_data();
      // A buffer of unusable dimensions goes as it is, for the implementation
      // to refuse as from a Wide row.
      const bool usable = check_dimensions(backend, "argument", k, buffer.dimensions()).success();
      if (usable && buffer.element_type() == ffi::DataType::F32) {
        widened_[k] = true;
        wide_[k].assign(buffer.element_count(), 0.0);
        if (!results_) {
          widen(static_cast<const float*>(buffer.untyped_data()), wide_[k].data(),
                      static_cast<int64_t>(wide_[k].size()));
        }
        buffers_[k].describe(XLA_FFI_DataType_F64, wide_[k].data(), buffer.dimensions());
      } else {
        buffers_[k].describe(static_cast<XLA_FFI_DataType>(buffer.element_type()),
                             buffer.untyped_data(), buffer.dimensions());
      }
      pointers_[k] = buffers_[k].raw();
    }
    list_.struct_size = sizeof(Kind);
    list_.extension_start = nullptr;
    list_.size = static_cast<int64_t>(size);
    list_.types = types_.data();
    set_pointers(list_, pointers_.data());
  }
  ffi::Error status() const { return status_; }
  Remaining get() { return Remaining(&list_, 0); }
  void finish() {
    if (!results_) return;
    for (size_t k = 0; k < given_.size(); ++k) {
      if (widened_[k]) {
        narrow(wide_[k].data(), static_cast<float*>(given_[k]),
                     static_cast<int64_t>(wide_[k].size()));
      }
    }
  }

 private:
  static ffi::AnyBuffer unwrap(ffi::AnyBuffer buffer) { return buffer; }
  static ffi::AnyBuffer unwrap(ffi::Result<ffi::AnyBuffer> result) { return *result; }
  static void set_pointers(XLA_FFI_Args& list, void** pointers) { list.args = pointers; }
  static void set_pointers(XLA_FFI_Rets& list, void** pointers) { list.rets = pointers; }

  bool results_;
  ffi::Error status_ = ffi::Error::Success();
  std::vector<OwnBuffer> buffers_;
  std::vector<std::vector<double>> wide_;
  std::vector<void*> given_;
  std::vector<bool> widened_;
  std::vector<typename TypeTag::Type> types_;
  std::vector<void*> pointers_;
  Kind list_{};
};

struct ArgTypes {
  using Type = XLA_FFI_ArgType;
  static constexpr Type kBuffer = XLA_FFI_ArgType_BUFFER;
};
struct RetTypes {
  using Type = XLA_FFI_RetType;
  static constexpr Type kBuffer = XLA_FFI_RetType_BUFFER;
};

template <>
class Widened<ffi::RemainingArgs, ffi::RemainingArgs>
    : public WidenedTail<ffi::RemainingArgs, XLA_FFI_Args, ArgTypes> {
 public:
  Widened(Source<ffi::RemainingArgs> from) : WidenedTail(from.backend, from.given, false) {}
};

template <>
class Widened<ffi::RemainingRets, ffi::RemainingRets>
    : public WidenedTail<ffi::RemainingRets, XLA_FFI_Rets, RetTypes> {
 public:
  Widened(Source<ffi::RemainingRets> from) : WidenedTail(from.backend, from.given, true) {}
};

template <typename Impl>
struct ParametersOf;
template <typename... P>
struct ParametersOf<ffi::Error (*)(P...)> {
  using type = std::tuple<P...>;
};

template <typename Impl, Impl impl, Backend backend, typename Targets, size_t... I,
          typename... Given>
ffi::Error call_widened_at(std::index_sequence<I...>, Given&... given) {
  // Made in place and never moved: their descriptions point into them.
  std::tuple<Widened<std::tuple_element_t<I, Targets>, Given>...> widened(
      Source<Given>{backend, given}...);
  ffi::Error error = ffi::Error::Success();
  if (!(... && (error = std::get<I>(widened).status()).success())) return error;
  error = impl(std::get<I>(widened).get()...);
  if (error.success()) (std::get<I>(widened).finish(), ...);
  return error;
}

// impl(given...) with each argument made the type impl takes.
template <typename Impl, Impl impl, Backend backend, typename... Given>
ffi::Error call_widened(Given&... given) {
  using Targets = typename ParametersOf<Impl>::type;
  static_assert(std::tuple_size_v<Targets> == sizeof...(Given), "one parameter per binding");
  if constexpr (std::is_same_v<Targets, std::tuple<Given...>>) {
    return impl(std::move(given)...);
  } else {
    return call_widened_at<Impl, impl, backend, Targets>(std::index_sequence_for<Given...>{},
                                                          given...);
  }
}

}  // namespace corvane::widening
