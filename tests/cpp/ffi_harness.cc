/*
 * Plays the runtime's side of the XLA FFI so that tests can call a handler directly. A Frame
 * collects arguments, results and attributes in slots that own their memory; invoke() lays the C
 * records over those slots, runs the handler and turns a returned error into a CallResult. The api
 * table handed to the handler implements error handling and the device ordinal, and answers its
 * other calls with an UNIMPLEMENTED error. Results are declared before the call and read
 * afterwards as copies. They are pre-filled with known values, from which results_unwritten()
 * tells whether a handler touched them.
 */
#include "ffi_harness.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <numeric>
#include <stdexcept>

namespace corvane::harness {
namespace {

// The error is allocated here and freed in error_destroy; in between it belongs to whoever holds
// the pointer.
XLA_FFI_Error* new_error(XLA_FFI_Error_Code code, std::string message) {
  return new XLA_FFI_Error{code, std::move(message)};
}

XLA_FFI_Error* error_create(XLA_FFI_Error_Create_Args* args) {
  // A caller that fills the record for another api version would be misread
  // by a real runtime; make that visible as a code no handler uses.
  if (args->struct_size != XLA_FFI_Error_Create_Args_STRUCT_SIZE) {
    return new_error(XLA_FFI_Error_Code_UNKNOWN,
                     "harness: XLA_FFI_Error_Create_Args of size " +
                         std::to_string(args->struct_size));
  }
  // The text is copied into the error, so the caller's buffer may go away. A null message becomes
  // an empty one, since a std::string must not be built from a null pointer.
  return new_error(args->errc, args->message != nullptr ? args->message : "");
}

void error_get_message(XLA_FFI_Error_GetMessage_Args* args) {
  // Lends a pointer into the error's own string; it is valid until the error is destroyed.
  args->message = args->error->message.c_str();
}

void error_destroy(XLA_FFI_Error_Destroy_Args* args) { delete args->error; }

// The argument type is the template parameter, so one body fits table entries of different
// signatures. A handler that calls such an entry gets a readable error instead of jumping through
// a null pointer.
template <typename Args>
XLA_FFI_Error* unimplemented(Args*) {
  return new_error(XLA_FFI_Error_Code_UNIMPLEMENTED, "harness: not provided by the test api");
}

XLA_FFI_Error* device_ordinal_get(XLA_FFI_DeviceOrdinal_Get_Args* args) {
  // The context is the one invoke() puts into the frame, so the value set with Frame::device()
  // comes back here; without a context the ordinal is 0.
  args->device_ordinal = args->ctx != nullptr ? args->ctx->device_ordinal : 0;
  return nullptr;
}

XLA_FFI_Api make_api() {
  XLA_FFI_Api api{};
  api.struct_size = XLA_FFI_Api_STRUCT_SIZE;
  api.extension_start = nullptr;
  api.api_version = {XLA_FFI_Api_Version_STRUCT_SIZE, nullptr, XLA_FFI_API_MAJOR,
                     XLA_FFI_API_MINOR};
  api.internal_api = nullptr;
  api.XLA_FFI_Error_Create = error_create;
  api.XLA_FFI_Error_GetMessage = error_get_message;
  api.XLA_FFI_Error_Destroy = error_destroy;
  api.XLA_FFI_Handler_Register = unimplemented<XLA_FFI_Handler_Register_Args>;
  api.XLA_FFI_Stream_Get = unimplemented<XLA_FFI_Stream_Get_Args>;
  api.XLA_FFI_Type_Register = unimplemented<XLA_FFI_Type_Register_Args>;
  api.XLA_FFI_ExecutionContext_Get = unimplemented<XLA_FFI_ExecutionContext_Get_Args>;
  api.XLA_FFI_State_Set = unimplemented<XLA_FFI_State_Set_Args>;
  api.XLA_FFI_State_Get = unimplemented<XLA_FFI_State_Get_Args>;
  api.XLA_FFI_DeviceMemory_Allocate = unimplemented<XLA_FFI_DeviceMemory_Allocate_Args>;
  api.XLA_FFI_DeviceMemory_Free = unimplemented<XLA_FFI_DeviceMemory_Free_Args>;
  api.XLA_FFI_ThreadPool_Schedule = unimplemented<XLA_FFI_ThreadPool_Schedule_Args>;
  api.XLA_FFI_ThreadPool_NumThreads = unimplemented<XLA_FFI_ThreadPool_NumThreads_Args>;
  api.XLA_FFI_Future_Create = unimplemented<XLA_FFI_Future_Create_Args>;
  api.XLA_FFI_Future_SetAvailable = unimplemented<XLA_FFI_Future_SetAvailable_Args>;
  api.XLA_FFI_Future_SetError = unimplemented<XLA_FFI_Future_SetError_Args>;
  api.XLA_FFI_RunId_Get = unimplemented<XLA_FFI_RunId_Get_Args>;
  api.XLA_FFI_DeviceOrdinal_Get = device_ordinal_get;
  return api;
}

// Elements a buffer of these dims holds: none when a dimension is zero or
// negative (a runtime never sends a negative one, but a frame may claim it
// and the handler must refuse it unread), else the product, which must fit.
size_t product(const std::vector<int64_t>& dims) {
  // Runs over the dimensions before multiplying, so that a zero wins over an overflow: {2^40,
  // 2^40, 0} holds no elements and must not throw.
  for (int64_t d : dims) {
    if (d <= 0) return 0;
  }
  // With no dimensions the product stays 1, which is what a scalar buffer holds.
  uint64_t p = 1;
  for (int64_t d : dims) {
    // Divides before multiplying because unsigned overflow would wrap silently. The first loop has
    // ruled out d = 0 as divisor.
    if (p > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d)) {
      throw std::invalid_argument("harness: buffer dimensions overflow");
    }
    p *= static_cast<uint64_t>(d);
  }
  return static_cast<size_t>(p);
}

// Rounds up to 8-byte words: three S32 values take 12 bytes and so 2 words. The minimum of one
// word gives an empty buffer a non-null data pointer.
size_t words_for(size_t bytes) { return std::max<size_t>(1, (bytes + 7) / 8); }

}  // namespace

// Built on the first call and kept for the rest of the program, so the pointer stored in a frame
// stays valid.
const XLA_FFI_Api* harness_api() {
  static const XLA_FFI_Api api = make_api();
  return &api;
}

// Returns 0 for a type it does not list; make_buffer() then counts one byte per element.
size_t element_bytes(XLA_FFI_DataType dtype) {
  switch (dtype) {
    case XLA_FFI_DataType_PRED:
    case XLA_FFI_DataType_S8:
    case XLA_FFI_DataType_U8:
      return 1;
    case XLA_FFI_DataType_S16:
    case XLA_FFI_DataType_U16:
    case XLA_FFI_DataType_F16:
    case XLA_FFI_DataType_BF16:
      return 2;
    case XLA_FFI_DataType_S32:
    case XLA_FFI_DataType_U32:
    case XLA_FFI_DataType_F32:
      return 4;
    case XLA_FFI_DataType_S64:
    case XLA_FFI_DataType_U64:
    case XLA_FFI_DataType_F64:
    case XLA_FFI_DataType_C64:
      return 8;
    case XLA_FFI_DataType_C128:
      return 16;
    default:
      return 0;
  }
}

// Null values ask for a zero-filled buffer, and count is then ignored. Otherwise the count must
// match the dimensions: {2, 3} needs six values, and {-1} is accepted with none.
Frame::BufferSlot Frame::make_buffer(XLA_FFI_DataType dtype, Dims dims, const void* values,
                                     size_t count) {
  // Must come before dims is moved into the slot below.
  const size_t elements = product(dims);
  if (values != nullptr && count != elements) {
    throw std::invalid_argument("harness: " + std::to_string(count) +
                                " values for a buffer of " + std::to_string(elements) +
                                " elements");
  }
  const size_t width = std::max<size_t>(1, element_bytes(dtype));
  BufferSlot slot{dtype, std::move(dims), elements, {}};
  slot.storage.assign(words_for(elements * width), 0);
  if (values != nullptr && elements > 0) std::memcpy(slot.storage.data(), values, elements * width);
  return slot;
}

Frame& Frame::arg_s32(std::vector<int32_t> values) {
  // The size is taken in a statement of its own because the next line moves values away, and the
  // order in which call arguments are evaluated is not fixed.
  Dims dims{static_cast<int64_t>(values.size())};
  return arg_s32(std::move(values), std::move(dims));
}

Frame& Frame::arg_s32(std::vector<int32_t> values, Dims dims) {
  args_.push_back(make_buffer(XLA_FFI_DataType_S32, std::move(dims), values.data(), values.size()));
  return *this;
}

Frame& Frame::arg_s64(std::vector<int64_t> values) {
  Dims dims{static_cast<int64_t>(values.size())};
  return arg_s64(std::move(values), std::move(dims));
}

Frame& Frame::arg_s64(std::vector<int64_t> values, Dims dims) {
  args_.push_back(make_buffer(XLA_FFI_DataType_S64, std::move(dims), values.data(), values.size()));
  return *this;
}

Frame& Frame::arg_f64(std::vector<double> values) {
  Dims dims{static_cast<int64_t>(values.size())};
  return arg_f64(std::move(values), std::move(dims));
}

Frame& Frame::arg_f64(std::vector<double> values, Dims dims) {
  // make_buffer() copies the data, so values may die with this call. Empty dims make a scalar,
  // which then needs exactly one value.
  args_.push_back(make_buffer(XLA_FFI_DataType_F64, std::move(dims), values.data(), values.size()));
  return *this;
}

Frame& Frame::arg_f32(std::vector<float> values, Dims dims) {
  args_.push_back(make_buffer(XLA_FFI_DataType_F32, std::move(dims), values.data(), values.size()));
  return *this;
}

Frame& Frame::arg_zeros(XLA_FFI_DataType dtype, Dims dims) {
  args_.push_back(make_buffer(dtype, std::move(dims), nullptr, 0));
  return *this;
}

Frame& Frame::ret_f64(Dims dims) {
  BufferSlot slot = make_buffer(XLA_FFI_DataType_F64, std::move(dims), nullptr, 0);
  // Fills the result with the marker that results_unwritten() looks for.
  std::fill_n(reinterpret_cast<double*>(slot.storage.data()), slot.count, kUnwrittenF64);
  rets_.push_back(std::move(slot));
  return *this;
}

Frame& Frame::ret_s64(Dims dims) {
  BufferSlot slot = make_buffer(XLA_FFI_DataType_S64, std::move(dims), nullptr, 0);
  std::fill_n(reinterpret_cast<int64_t*>(slot.storage.data()), slot.count, kUnwrittenS64);
  rets_.push_back(std::move(slot));
  return *this;
}

// The untouched state of such a slot is zero, so a handler that writes zeros goes unnoticed. F64
// and S64 slots are compared with their own markers instead, so use ret_f64() and ret_s64() where
// results_unwritten() matters.
Frame& Frame::ret_zeros(XLA_FFI_DataType dtype, Dims dims) {
  rets_.push_back(make_buffer(dtype, std::move(dims), nullptr, 0));
  return *this;
}

// count is what the handler sees as the length, bytes is what gets copied: two S64 values have
// count 2 and bytes 16.
Frame& Frame::add_attr(std::string name, XLA_FFI_AttrType type, XLA_FFI_DataType dtype,
                       const void* data, size_t count, size_t bytes) {
  AttrSlot slot{std::move(name), type, dtype, count, {}};
  slot.storage.assign(words_for(bytes), 0);
  // An empty vector may hand over a null pointer, which memcpy must not get even for zero bytes.
  if (bytes > 0) std::memcpy(slot.storage.data(), data, bytes);
  attrs_.push_back(std::move(slot));
  return *this;
}

// An int literal such as 2 widens to 64 bits here; a 32-bit attribute has to go through
// attr_i32().
Frame& Frame::attr(std::string name, int64_t value) {
  return add_attr(std::move(name), XLA_FFI_AttrType_SCALAR, XLA_FFI_DataType_S64, &value, 1,
                  sizeof value);
}

Frame& Frame::attr_i32(std::string name, int32_t value) {
  return add_attr(std::move(name), XLA_FFI_AttrType_SCALAR, XLA_FFI_DataType_S32, &value, 1,
                  sizeof value);
}

Frame& Frame::attr_f64(std::string name, double value) {
  return add_attr(std::move(name), XLA_FFI_AttrType_SCALAR, XLA_FFI_DataType_F64, &value, 1,
                  sizeof value);
}

Frame& Frame::attr_array(std::string name, std::vector<int64_t> values) {
  return add_attr(std::move(name), XLA_FFI_AttrType_ARRAY, XLA_FFI_DataType_S64, values.data(),
                  values.size(), values.size() * sizeof(int64_t));
}

Frame& Frame::attr_array_i32(std::string name, std::vector<int32_t> values) {
  return add_attr(std::move(name), XLA_FFI_AttrType_ARRAY, XLA_FFI_DataType_S32, values.data(),
                  values.size(), values.size() * sizeof(int32_t));
}

// A string has no element type, and its length travels in count, so it may contain null
// characters.
Frame& Frame::attr_string(std::string name, std::string value) {
  return add_attr(std::move(name), XLA_FFI_AttrType_STRING, XLA_FFI_DataType_INVALID,
                  value.data(), value.size(), value.size());
}

// Takes a plain int so that a test can claim a stage outside the enumeration.
Frame& Frame::stage(int stage) {
  stage_ = stage;
  return *this;
}

// Changes the size the frame claims to have, not the record that is really passed.
Frame& Frame::struct_size(size_t size) {
  struct_size_ = size;
  return *this;
}

Frame& Frame::device(int32_t ordinal) {
  context_.device_ordinal = ordinal;
  return *this;
}

// A frame can be called again with the same inputs. Results are not refilled in between, so the
// second call starts with what the first one wrote.
CallResult Frame::call(XLA_FFI_Handler* entry) { return invoke(entry, nullptr); }

MetadataResult Frame::query_metadata(XLA_FFI_Handler* entry) {
  MetadataResult out;
  // Filled with a pattern so that fields the handler leaves alone do not pass for zeros.
  // struct_size has to be set after this, or the fill would overwrite it.
  std::memset(&out.metadata, 0xAB, sizeof out.metadata);
  out.metadata.struct_size = XLA_FFI_Metadata_STRUCT_SIZE;

  XLA_FFI_Metadata_Extension extension;
  extension.extension_base.struct_size = XLA_FFI_Metadata_Extension_STRUCT_SIZE;
  extension.extension_base.type = XLA_FFI_Extension_Metadata;
  extension.extension_base.next = nullptr;
  extension.metadata = &out.metadata;
  out.result = invoke(entry, &extension.extension_base);
  return out;
}

CallResult Frame::invoke(XLA_FFI_Handler* entry, XLA_FFI_Extension_Base* extension) {
  // The C records point into this frame's slots; they live only for this call.
  std::vector<XLA_FFI_Buffer> arg_buffers(args_.size());
  // These vectors get their full size up front, because the pointer arrays below hold addresses of
  // their elements and growth would move them.
  std::vector<XLA_FFI_Buffer> ret_buffers(rets_.size());
  // The data pointer leads straight to the slot's storage, so what the handler writes to a result
  // lands in rets_ without a copy back.
  auto wire = [](BufferSlot& slot, XLA_FFI_Buffer& buffer) {
    buffer.struct_size = XLA_FFI_Buffer_STRUCT_SIZE;
    buffer.extension_start = nullptr;
    buffer.dtype = slot.dtype;
    buffer.data = slot.storage.data();
    buffer.rank = static_cast<int64_t>(slot.dims.size());
    buffer.dims = slot.dims.data();
  };
  std::vector<XLA_FFI_ArgType> arg_types(args_.size(), XLA_FFI_ArgType_BUFFER);
  std::vector<void*> arg_ptrs(args_.size());
  for (size_t i = 0; i < args_.size(); ++i) {
    wire(args_[i], arg_buffers[i]);
    arg_ptrs[i] = &arg_buffers[i];
  }
  std::vector<XLA_FFI_RetType> ret_types(rets_.size(), XLA_FFI_RetType_BUFFER);
  std::vector<void*> ret_ptrs(rets_.size());
  for (size_t i = 0; i < rets_.size(); ++i) {
    wire(rets_[i], ret_buffers[i]);
    ret_ptrs[i] = &ret_buffers[i];
  }

  // The binding looks attributes up by position in name order.
  std::vector<size_t> order(attrs_.size());
  // Sorts indices and leaves attrs_ in the order of insertion. Attributes added as n, comm give
  // the order {1, 0}; equal names keep the order in which they were added.
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return attrs_[a].name < attrs_[b].name; });
  const size_t num_attrs = attrs_.size();
  std::vector<XLA_FFI_ByteSpan> name_spans(num_attrs);
  std::vector<XLA_FFI_ByteSpan*> names(num_attrs);
  std::vector<XLA_FFI_AttrType> attr_types(num_attrs);
  std::vector<XLA_FFI_Scalar> scalars(num_attrs);
  std::vector<XLA_FFI_Array> arrays(num_attrs);
  std::vector<XLA_FFI_ByteSpan> strings(num_attrs);
  std::vector<void*> attr_ptrs(num_attrs);
  // Position k is the place in name order and order[k] the place in attrs_. The names, types and
  // pointers share position k, and of the three record arrays just the one matching the slot's
  // type is filled there.
  for (size_t k = 0; k < num_attrs; ++k) {
    AttrSlot& slot = attrs_[order[k]];
    name_spans[k] = {slot.name.data(), slot.name.size()};
    names[k] = &name_spans[k];
    attr_types[k] = slot.type;
    void* data = slot.storage.data();
    switch (slot.type) {
      case XLA_FFI_AttrType_SCALAR:
        scalars[k] = {slot.dtype, data};
        attr_ptrs[k] = &scalars[k];
        break;
      case XLA_FFI_AttrType_ARRAY:
        arrays[k] = {slot.dtype, slot.count, data};
        attr_ptrs[k] = &arrays[k];
        break;
      case XLA_FFI_AttrType_STRING:
        strings[k] = {static_cast<const char*>(data), slot.count};
        attr_ptrs[k] = &strings[k];
        break;
      default:
        attr_ptrs[k] = nullptr;
        break;
    }
  }

  XLA_FFI_CallFrame frame;
  // Cleared first, so that a field not set below reads as zero or null.
  std::memset(&frame, 0, sizeof frame);
  frame.struct_size = struct_size_;
  frame.extension_start = extension;
  frame.api = harness_api();
  frame.ctx = &context_;
  // Copied as raw bytes: a stage outside the enumeration must not pass
  // through an enum conversion here.
  std::underlying_type_t<XLA_FFI_ExecutionStage> stage_bits =
      static_cast<std::underlying_type_t<XLA_FFI_ExecutionStage>>(stage_);
  std::memcpy(&frame.stage, &stage_bits, sizeof stage_bits);
  frame.args = {XLA_FFI_Args_STRUCT_SIZE, nullptr, static_cast<int64_t>(args_.size()),
                arg_types.data(), arg_ptrs.data()};
  frame.rets = {XLA_FFI_Rets_STRUCT_SIZE, nullptr, static_cast<int64_t>(rets_.size()),
                ret_types.data(), ret_ptrs.data()};
  frame.attrs = {XLA_FFI_Attrs_STRUCT_SIZE, nullptr, static_cast<int64_t>(num_attrs),
                 attr_types.data(), names.data(), attr_ptrs.data()};
  frame.future = nullptr;

  XLA_FFI_Error* error = entry(&frame);
  CallResult result;
  // A null error means success, and a default CallResult stands for that.
  if (error == nullptr) return result;
  // An error object that carries the OK code is still a failure, so it is reported as -1 instead
  // of passing for success.
  result.code = error->code == XLA_FFI_Error_Code_OK ? -1 : static_cast<int>(error->code);
  // Copies the text before the error is destroyed below; the returned error belongs to this
  // function, which has to free it.
  result.message = error->message;
  XLA_FFI_Error_Destroy_Args destroy{XLA_FFI_Error_Destroy_Args_STRUCT_SIZE, nullptr, error};
  harness_api()->XLA_FFI_Error_Destroy(&destroy);
  return result;
}

namespace {

// The elements of a result slot of element type `dtype`, as T.
template <typename T, typename Slot>
std::vector<T> slot_contents(const Slot& slot, XLA_FFI_DataType dtype, const char* name) {
  // Refuses a mismatch instead of reading the bytes as another type.
  if (slot.dtype != dtype) throw std::invalid_argument(std::string("harness: not an ") + name + " buffer");
  const T* data = reinterpret_cast<const T*>(slot.storage.data());
  // Goes by the element count, not the storage size: three S32 values sit in two words, and the
  // padding after them is left out.
  return std::vector<T>(data, data + slot.count);
}

}  // namespace

// An index past the declared results throws std::out_of_range from at().
std::vector<double> Frame::result_f64(size_t i) const {
  return slot_contents<double>(rets_.at(i), XLA_FFI_DataType_F64, "F64");
}

std::vector<float> Frame::result_f32(size_t i) const {
  return slot_contents<float>(rets_.at(i), XLA_FFI_DataType_F32, "F32");
}

std::vector<int32_t> Frame::result_s32(size_t i) const {
  return slot_contents<int32_t>(rets_.at(i), XLA_FFI_DataType_S32, "S32");
}

// Lets a test read S32 and F64 results alike, as doubles; an int32_t converts exactly. Other types
// are refused in result_f64().
std::vector<double> Frame::result_numbers(size_t i) const {
  if (rets_.at(i).dtype != XLA_FFI_DataType_S32) return result_f64(i);
  const std::vector<int32_t> words = result_s32(i);
  return std::vector<double>(words.begin(), words.end());
}

std::vector<int64_t> Frame::result_s64(size_t i) const {
  return slot_contents<int64_t>(rets_.at(i), XLA_FFI_DataType_S64, "S64");
}

// A single changed element makes this false; a frame without results gives true. A NaN counts as
// written because it compares unequal to the marker, while a handler that writes the marker value
// itself goes unseen.
bool Frame::results_unwritten() const {
  for (const BufferSlot& slot : rets_) {
    if (slot.dtype == XLA_FFI_DataType_F64) {
      const double* data = reinterpret_cast<const double*>(slot.storage.data());
      if (std::any_of(data, data + slot.count, [](double v) { return v != kUnwrittenF64; })) {
        return false;
      }
    } else if (slot.dtype == XLA_FFI_DataType_S64) {
      const int64_t* data = reinterpret_cast<const int64_t*>(slot.storage.data());
      if (std::any_of(data, data + slot.count, [](int64_t v) { return v != kUnwrittenS64; })) {
        return false;
      }
    } else if (std::any_of(slot.storage.begin(), slot.storage.end(),
                           [](uint64_t word) { return word != 0; })) {
      return false;
    }
  }
  return true;
}

}  // namespace corvane::harness
