/*
 * Converts between a line-based text form and descriptions of single handler calls, runs such a
 * description through the harness, and judges what came back. The usual path is parse_text to
 * FrameDesc, run_frame (which calls build_frame) to Outcome, then judge for a verdict and
 * outcome_class for a grouping key; to_text writes a description back out. The handler table is
 * built once from the catalogue, and the Layout derived for each row lets judge predict whether
 * the binding should refuse a frame. Token words such as "@klu2" stay symbolic in the description
 * and become real tokens only in build_frame, which runs factor handlers and so changes the token
 * stores these handlers share.
 */
#include "fuzz_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "ffi/dist_handlers.h"
#include "ffi/handlers.h"
#include "state/settings.h"

namespace corvane::fuzz {

// Returns the text between "sig::Numbered<" and the closing ">", so
// "sig::Numbered<sig::IndexScan>" gives "sig::IndexScan". An empty result means the signature is
// not wrapped, which is how layout_of ends its recursion. back() is only reached once the prefix
// has matched, so it never sees an empty string.
std::string numbered_inner(const std::string& signature) {
  static const std::string kOpen = "sig::Numbered<";
  if (signature.rfind(kOpen, 0) != 0 || signature.back() != '>') return "";
  return signature.substr(kOpen.size(), signature.size() - kOpen.size() - 1);
}

namespace {

struct DtypeName {
  XLA_FFI_DataType dtype;
  const char* name;
};

// Serves both directions, dtype_name for writing and parse_dtype for reading, and also fixes the
// order of all_dtypes. A type without a row is printed as "?", which parse_dtype refuses, so such
// a description would not read back.
const DtypeName kDtypes[] = {
    {XLA_FFI_DataType_INVALID, "invalid"}, {XLA_FFI_DataType_PRED, "pred"},
    {XLA_FFI_DataType_S1, "s1"},           {XLA_FFI_DataType_S2, "s2"},
    {XLA_FFI_DataType_S4, "s4"},           {XLA_FFI_DataType_S8, "s8"},
    {XLA_FFI_DataType_S16, "s16"},         {XLA_FFI_DataType_S32, "s32"},
    {XLA_FFI_DataType_S64, "s64"},         {XLA_FFI_DataType_U1, "u1"},
    {XLA_FFI_DataType_U2, "u2"},           {XLA_FFI_DataType_U4, "u4"},
    {XLA_FFI_DataType_U8, "u8"},           {XLA_FFI_DataType_U16, "u16"},
    {XLA_FFI_DataType_U32, "u32"},         {XLA_FFI_DataType_U64, "u64"},
    {XLA_FFI_DataType_F16, "f16"},         {XLA_FFI_DataType_F32, "f32"},
    {XLA_FFI_DataType_F64, "f64"},         {XLA_FFI_DataType_BF16, "bf16"},
    {XLA_FFI_DataType_C64, "c64"},         {XLA_FFI_DataType_C128, "c128"},
    {XLA_FFI_DataType_TOKEN, "token"},     {XLA_FFI_DataType_F8E5M2, "f8e5m2"},
    {XLA_FFI_DataType_F8E3M4, "f8e3m4"},   {XLA_FFI_DataType_F8E4M3, "f8e4m3"},
    {XLA_FFI_DataType_F8E4M3FN, "f8e4m3fn"},
    {XLA_FFI_DataType_F8E4M3B11FNUZ, "f8e4m3b11fnuz"},
    {XLA_FFI_DataType_F8E5M2FNUZ, "f8e5m2fnuz"},
    {XLA_FFI_DataType_F8E4M3FNUZ, "f8e4m3fnuz"},
    {XLA_FFI_DataType_F4E2M1FN, "f4e2m1fn"},
    {XLA_FFI_DataType_F8E8M0FNU, "f8e8m0fnu"},
};

// Indexed by the numeric value of AttrKind in to_text, and turned back into an AttrKind by
// position in parse_text. The order must therefore match the enumerators' values.
const char* kAttrKindNames[] = {"s64", "s32", "f64", "s64[]", "s32[]", "str"};

// Writes no spaces, because parse_buffer reads the dims as one whitespace-delimited word. Rank 0
// comes out as "[]".
std::string dims_text(const std::vector<int64_t>& dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(dims[i]);
  }
  return out + "]";
}

// Picks the fewest digits from 15 to 17 that read back as the same double: 0.1 stops at 15, while
// 1.0/3 needs 16. Seventeen significant digits are enough for any finite double, so the last round
// always succeeds. NaN is handled first since it never compares equal to itself; its sign is kept
// but its payload is not.
std::string real_text(double v) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[40];
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// Words of an integer buffer as written: values, then token words over them.
std::vector<std::string> int_words(const BufferDesc& b) {
  // An oversized shape gives -1 here, which is clamped to 0 below and so yields no words.
  const int64_t count = storage_count(b.dims, kMaxElements);
  size_t len = b.ints.size();
  // A token word may sit beyond the last plain value. With ints {7}, a reference at position 2 and
  // three elements, the words are "7", "0" and the reference.
  for (const auto& [pos, name] : b.refs) len = std::max(len, pos + 1);
  // Words past the element count are dropped, because parse_buffer rejects a line with more values
  // than elements.
  len = std::min<size_t>(len, static_cast<size_t>(std::max<int64_t>(count, 0)));
  std::vector<std::string> words(len);
  for (size_t i = 0; i < len; ++i) words[i] = i < b.ints.size() ? std::to_string(b.ints[i]) : "0";
  for (const auto& [pos, name] : b.refs) {
    if (pos < len) words[pos] = "@" + name;
  }
  return words;
}

bool is_int_dtype(XLA_FFI_DataType d) {
  return d == XLA_FFI_DataType_S32 || d == XLA_FFI_DataType_S64;
}

// stoll stops at the first character it cannot use, so comparing the consumed length is what
// rejects "12x". An empty or out-of-range word makes stoll throw by itself.
int64_t parse_int(const std::string& word) {
  size_t used = 0;
  const long long v = std::stoll(word, &used, 10);
  if (used != word.size()) throw std::runtime_error("not an integer: " + word);
  return v;
}

double parse_real(const std::string& word) {
  if (word == "nan") return std::nan("");
  // The sign is kept so that "-nan" from real_text survives a round trip.
  if (word == "-nan") return -std::nan("");
  if (word == "inf") return HUGE_VAL;
  if (word == "-inf") return -HUGE_VAL;
  // strtod, not stod: a subnormal value is a value here, not a range error.
  char* end = nullptr;
  const double v = std::strtod(word.c_str(), &end);
  // The test for an empty word is needed because strtod then leaves end at the start, which is
  // also the end of the word.
  if (word.empty() || end != word.c_str() + word.size()) {
    throw std::runtime_error("not a number: " + word);
  }
  return v;
}

// Splits the text between the brackets at commas: "[2,3]" gives {2, 3} and "[]" gives no dims,
// that is rank 0. Zero and negative entries are let through, since frames with such shapes are
// worth describing.
std::vector<int64_t> parse_dims(const std::string& word) {
  if (word.size() < 2 || word.front() != '[' || word.back() != ']') {
    throw std::runtime_error("dims must be written [d0,d1,...]: " + word);
  }
  std::vector<int64_t> dims;
  std::string inner = word.substr(1, word.size() - 2);
  std::stringstream in(inner);
  std::string part;
  while (std::getline(in, part, ',')) dims.push_back(parse_int(part));
  return dims;
}

XLA_FFI_DataType parse_dtype(const std::string& word) {
  for (const DtypeName& d : kDtypes) {
    if (word == d.name) return d.dtype;
  }
  throw std::runtime_error("unknown element type: " + word);
}

// Consumes the rest of the line: element type, dims, then values if allowed. Giving fewer values
// than elements is fine, as build_frame fills the remainder with zeros; giving more is an error.
// Only f64, s32 and s64 take values.
BufferDesc parse_buffer(std::istringstream& in, bool with_values) {
  BufferDesc b;
  std::string word;
  if (!(in >> word)) throw std::runtime_error("missing element type");
  b.dtype = parse_dtype(word);
  if (!(in >> word)) throw std::runtime_error("missing dims");
  b.dims = parse_dims(word);
  const int64_t count = storage_count(b.dims, kMaxElements);
  if (count < 0) throw std::runtime_error("buffer too large for a frame: " + dims_text(b.dims));
  size_t i = 0;
  while (in >> word) {
    if (!with_values) throw std::runtime_error("results take no values");
    if (static_cast<int64_t>(i) >= count) throw std::runtime_error("more values than elements");
    if (b.dtype == XLA_FFI_DataType_F64) {
      b.reals.push_back(parse_real(word));
    } else if (is_int_dtype(b.dtype)) {
      if (word[0] == '@') {
        b.refs.emplace_back(i, word.substr(1));
        // The placeholder keeps ints in step with the element index. For "s64 [2] @klu0 5" the
        // result is refs {(0, "klu0")} and ints {0, 5}, so the 5 stays at index 1.
        b.ints.push_back(0);
      } else {
        b.ints.push_back(parse_int(word));
      }
    } else {
      throw std::runtime_error("values given for a zero-filled element type");
    }
    ++i;
  }
  return b;
}

// Removes only the single separating space left after the previous word, so further leading spaces
// remain part of the text.
std::string rest_of_line(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest;
}

// Layouts of the signatures, from the catalogue's spelling of them.
Layout layout_of(const std::string& sig) {
  const auto S32 = XLA_FFI_DataType_S32, S64 = XLA_FFI_DataType_S64, F64 = XLA_FFI_DataType_F64;
  // The wrapper adds one s32 argument after those of the inner signature and leaves its results
  // and attributes alone.
  if (const std::string inner = numbered_inner(sig); !inner.empty()) {
    Layout l = layout_of(inner);
    l.args.push_back(S32);  // the numbering (first, total)
    return l;
  }
  // Signatures that mention ModeAttr name their operation attribute "mode", the others "trans".
  // Only the solve layouts matched by prefix below use this.
  const std::string op = sig.find("ModeAttr") != std::string::npos ? "mode" : "trans";
  Layout l;
  if (sig.rfind("sig::TripletSolve", 0) == 0) {
    l.args = {S32, S32, F64, F64};
    l.rets = {F64};
    l.attrs = {{op, AttrKind::kS64}};
  } else if (sig == "sig::TripletScalar") {
    l.args = {S32, S32, F64};
    l.rets = {F64};
    l.attrs = {{"n", AttrKind::kS64}};
  } else if (sig == "sig::ChainedSolve") {
    l.args = {S32, S32, F64};
    // For a variadic layout args is a minimum and rets stays empty: binding_verdict does not check
    // the result count and requires f64 of the extra arguments and all results.
    l.variadic = true;
    // Attribute lists here must be in ascending name order, because binding_verdict sorts the
    // frame's attributes by name and compares the two position by position.
    l.attrs = {{"chain_lens", AttrKind::kArrayS64},
               {"mode_chain", AttrKind::kArrayS64},
               {"n", AttrKind::kS64},
               {"want_logdet", AttrKind::kS64}};
  } else if (sig == "sig::TripletFactor") {
    l.args = {S32, S32, F64};
    l.rets = {S64};
    l.attrs = {{"n", AttrKind::kS64}};
  } else if (sig.rfind("sig::TokenSolve", 0) == 0) {
    l.args = {S64, F64};
    l.rets = {F64};
    l.attrs = {{op, AttrKind::kS64}};
  } else if (sig == "sig::TokenScalar") {
    // No attributes are listed, and binding_verdict then skips its attribute check, so extra
    // attributes on such a frame do not count as grounds for refusal.
    l.args = {S64};
    l.rets = {F64};
  } else if (sig == "sig::UpdownSolve") {
    l.args = {S32, S32, F64, F64, F64};
    l.rets = {F64, F64};
    l.attrs = {{"downdate", AttrKind::kS64}, {"mode", AttrKind::kS64}};
  } else if (sig == "sig::IndexScan") {
    l.args = {S32, S32};
    l.rets = {S32};
  } else if (sig == "sig::DistSolve") {
    l.args = {F64, S32, S32, F64, F64};
    l.rets = {F64, F64};
    l.attrs = {{"comm", AttrKind::kS64}, {"trans", AttrKind::kS64}};
  } else if (sig == "sig::DistLogdet") {
    l.args = {F64, S32, S32, F64};
    l.rets = {F64, F64, F64};
    l.attrs = {{"comm", AttrKind::kS64}, {"inverse", AttrKind::kS64}, {"n", AttrKind::kS64}};
  } else if (sig == "sig::DistFactor") {
    l.args = {F64, S32, S32, F64};
    l.rets = {S64, F64};
    l.attrs = {{"comm", AttrKind::kS64}, {"n", AttrKind::kS64}};
  } else if (sig == "sig::DistTokenSolve") {
    l.args = {F64, S64, F64};
    l.rets = {F64, F64};
    l.attrs = {{"comm", AttrKind::kS64}, {"trans", AttrKind::kS64}};
  } else if (sig == "sig::DistTokenScalar") {
    l.args = {F64, S64};
    l.rets = {F64, F64};
    l.attrs = {{"comm", AttrKind::kS64}};
  } else {
    // Reached while handlers() builds its table, so a new signature in the catalogue needs a
    // branch here before any handler can be looked up.
    throw std::logic_error("unknown signature " + sig);
  }
  return l;
}

// A square matrix of order n as triplets. The three vectors always have equal length, entry i
// being vals[i] at (rows[i], cols[i]).
struct Coo {
  std::vector<int32_t> rows, cols;
  std::vector<double> vals;
  int64_t n;
};

// Fixture k of a back end: tridiagonal, SPD for CHOLMOD (upper triangle
// only), nonsymmetric for the LU back ends.
Coo fixture(Backend backend, int k) {
  // For k = 2, n is 3: CHOLMOD gets five entries (three 4s, two -1s above the diagonal), the
  // others seven. The diagonal 4 exceeds the sum of the off-diagonal magnitudes in a row, at most
  // 1 + 1 or 1 + 2, so every fixture is nonsingular and can be factored.
  Coo c;
  c.n = fixture_dimension(k);
  for (int32_t i = 0; i < c.n; ++i) {
    c.rows.push_back(i), c.cols.push_back(i), c.vals.push_back(4.0);
    if (i + 1 < c.n) {
      c.rows.push_back(i), c.cols.push_back(i + 1), c.vals.push_back(backend == Backend::kChol ? -1.0 : 1.0);
      if (backend != Backend::kChol) c.rows.push_back(i + 1), c.cols.push_back(i), c.vals.push_back(-2.0);
    }
  }
  return c;
}

XLA_FFI_Handler* factor_entry(Backend backend) {
  switch (backend) {
    case Backend::kKlu:
      return entries::lu_factor_f64;
    case Backend::kUmf:
      return entries::umf_factor_f64;
    case Backend::kMumps:
      return entries::dist_lu_factor_f64;
    default:
      return entries::factor_f64;
  }
}

// Factors fixture k through the real handler entry and returns the first word of its s64 result as
// the token. Each call runs a new factorization. A failure throws instead of becoming an Outcome,
// so a broken fixture is not mistaken for a finding about the frame under test.
int64_t fresh_token(Backend backend, int k) {
  const Coo c = fixture(backend, k);
  harness::Frame f;
  if (backend == Backend::kMumps) {
    // A distributed LU factor on this process alone. Without the plugin (the
    // sanitizer builds) no token can be made, and every call is refused alike.
    if (mumps_comm_self() < 0) return 1;
    // The distributed layout has a leading f64 argument and a second, f64 result around the same
    // triplets; both are passed as rank 0 buffers.
    f.arg_f64({0.0}, {}).arg_s32(c.rows).arg_s32(c.cols).arg_f64(c.vals).ret_s64({2}).ret_f64({});
    f.attr("comm", mumps_comm_self()).attr("n", c.n);
  } else {
    f.arg_s32(c.rows).arg_s32(c.cols).arg_f64(c.vals).ret_s64({2}).attr("n", c.n);
  }
  const harness::CallResult r = f.call(factor_entry(backend));
  if (!r.ok()) throw std::runtime_error("fixture factor failed: " + r.message);
  return f.result_s64(0)[0];
}

// Issued, then pushed out of its store by as many newer tokens as it holds.
int64_t stale_token(Backend backend) {
  const int64_t id = fresh_token(backend, 0);
  // The cache size is read at each call, so a changed setting is followed. The minimum of 1 means
  // at least one newer factor is made even if the setting is 0.
  const uint64_t bound = backend == Backend::kMumps ? dist::kKeptFactors
                                                    : std::max<uint64_t>(token_cache_size.load(), 1);
  for (uint64_t i = 0; i < bound; ++i) fresh_token(backend, 0);
  return id;
}

// Leaves backend untouched when the word is unknown, so callers may read it only after a true
// return.
bool parse_backend(const std::string& word, Backend& backend) {
  if (word == "chol") backend = Backend::kChol;
  else if (word == "klu") backend = Backend::kKlu;
  else if (word == "umf") backend = Backend::kUmf;
  else if (word == "mumps") backend = Backend::kMumps;
  else return false;
  return true;
}

// Understands two forms: "stale-klu" for a token pushed out of its store, and a back end plus one
// digit, so "klu2" is a new token for fixture 2, of order 3. Anything else throws.
int64_t resolve(const std::string& name) {
  Backend backend;
  if (name.rfind("stale-", 0) == 0 && parse_backend(name.substr(6), backend)) {
    return stale_token(backend);
  }
  // The shortest back-end names have three letters, so a usable word has at least four characters.
  if (name.size() >= 4) {
    const std::string tag = name.substr(0, name.size() - 1);
    // A last character that is not a digit gives a k outside the fixture range and is rejected by
    // the bounds test below.
    const int k = name.back() - '0';
    if (parse_backend(tag, backend) && k >= 0 && k < kFixtures) return fresh_token(backend, k);
  }
  throw std::runtime_error("unknown token word @" + name);
}

// kTailDtype is kept apart because the fixed part of the frame matches and only a variadic buffer
// has the wrong element type; judge then accepts a message from either the binding or the back
// end.
enum class Verdict { kRefused, kTailDtype, kImplementation };

// Whether the binding takes the frame to the implementation.
Verdict binding_verdict(const FrameDesc& s, const Layout& l) {
  // Looks only at header fields, counts, element types and attribute names and kinds. Shapes and
  // values do not matter here: a frame that is wrong only in those still counts as reaching the
  // implementation.
  if (s.struct_size_delta != 0 || s.stage != XLA_FFI_ExecutionStage_EXECUTE) {
    return Verdict::kRefused;
  }
  if (l.variadic ? s.args.size() < l.args.size() : s.args.size() != l.args.size()) {
    return Verdict::kRefused;
  }
  if (!l.variadic && s.rets.size() != l.rets.size()) return Verdict::kRefused;
  if (!l.attrs.empty()) {
    if (s.attrs.size() != l.attrs.size()) return Verdict::kRefused;
    // Sorting a copy mirrors the harness, which passes attributes sorted by name, so their order
    // in the description has no influence. A duplicated name cannot slip through: {n, n} against
    // {comm, n} already differs at position 0.
    std::vector<AttrDesc> sorted = s.attrs;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const AttrDesc& a, const AttrDesc& b) { return a.name < b.name; });
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (sorted[i].name != l.attrs[i].first || sorted[i].kind != l.attrs[i].second) {
        return Verdict::kRefused;
      }
    }
  }
  // The count checks above make these indexes valid; a variadic frame has at least l.args.size()
  // arguments, and its empty l.rets makes the result loop do nothing.
  for (size_t i = 0; i < l.args.size(); ++i) {
    if (s.args[i].dtype != l.args[i]) return Verdict::kRefused;
  }
  for (size_t i = 0; i < l.rets.size(); ++i) {
    if (s.rets[i].dtype != l.rets[i]) return Verdict::kRefused;
  }
  if (l.variadic) {
    for (size_t i = l.args.size(); i < s.args.size(); ++i) {
      if (s.args[i].dtype != XLA_FFI_DataType_F64) return Verdict::kTailDtype;
    }
    for (const BufferDesc& r : s.rets) {
      if (r.dtype != XLA_FFI_DataType_F64) return Verdict::kTailDtype;
    }
  }
  return Verdict::kImplementation;
}

// A string shorter than the prefix does not match, and an empty prefix matches everything, which
// judge relies on when an expectation names only a code.
bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Digit runs become '#', except a library status, which tells failures apart.
std::string blur_numbers(const std::string& text) {
  // A minus directly before digits belongs to the number, so "row -12 of 5" becomes "row # of #",
  // while "status -3" keeps its number. A minus followed by anything else is copied as it stands.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    if (text[i] == '-' && i + 1 < text.size()) ++i;
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      i = start;
      out += text[i++];
      continue;
    }
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // The seven characters of "status " are looked up at the end of the output built so far, so
    // only the number directly after them is kept.
    const bool status = out.size() >= 7 && out.compare(out.size() - 7, 7, "status ") == 0;
    out += status ? text.substr(start, i - start) : "#";
  }
  return out;
}

}  // namespace

int64_t storage_count(const std::vector<int64_t>& dims, int64_t cap) {
  // This pass over all dims comes first so that a zero or negative entry gives 0 even beside a
  // huge one, in agreement with the harness's rule for buffers of no elements.
  for (int64_t d : dims) {
    if (d <= 0) return 0;
  }
  int64_t p = 1;
  for (int64_t d : dims) {
    // Dividing instead of multiplying avoids overflow. With cap 100 and dims {20, 6}, p is 20 and
    // 100 / 20 is 5, so 6 gives -1, whereas {20, 5} gives exactly 100. Rank 0 skips the loop and
    // returns 1.
    if (d > cap / p) return -1;
    p *= d;
  }
  return p;
}

const char* dtype_name(XLA_FFI_DataType dtype) {
  for (const DtypeName& d : kDtypes) {
    if (d.dtype == dtype) return d.name;
  }
  return "?";
}

const std::vector<XLA_FFI_DataType>& all_dtypes() {
  static const std::vector<XLA_FFI_DataType> all = [] {
    std::vector<XLA_FFI_DataType> v;
    for (const DtypeName& d : kDtypes) v.push_back(d.dtype);
    return v;
  }();
  return all;
}

// Writes the form that parse_text reads, one item per line. Stage and size delta appear only when
// they differ from an ordinary execution, and values are written only for s32, s64 and f64, the
// types whose values parse_buffer accepts.
std::string to_text(const FrameDesc& desc) {
  std::ostringstream out;
  for (const std::string& note : desc.notes) out << "# " << note << '\n';
  out << "handler " << desc.handler << '\n';
  if (desc.stage != XLA_FFI_ExecutionStage_EXECUTE) out << "stage " << desc.stage << '\n';
  if (desc.struct_size_delta != 0) out << "struct_size_delta " << desc.struct_size_delta << '\n';
  if (desc.metadata) out << "metadata\n";
  for (const BufferDesc& b : desc.args) {
    out << "arg " << dtype_name(b.dtype) << ' ' << dims_text(b.dims);
    if (is_int_dtype(b.dtype)) {
      for (const std::string& w : int_words(b)) out << ' ' << w;
    } else if (b.dtype == XLA_FFI_DataType_F64) {
      // Limits the values to the element count for the same reason as int_words: surplus values
      // would make the line unreadable for parse_buffer.
      const int64_t count = std::max<int64_t>(storage_count(b.dims, kMaxElements), 0);
      const size_t len = std::min<size_t>(b.reals.size(), static_cast<size_t>(count));
      for (size_t i = 0; i < len; ++i) out << ' ' << real_text(b.reals[i]);
    }
    out << '\n';
  }
  for (const BufferDesc& b : desc.rets) {
    out << "ret " << dtype_name(b.dtype) << ' ' << dims_text(b.dims) << '\n';
  }
  for (const AttrDesc& a : desc.attrs) {
    out << "attr " << a.name << ' ' << kAttrKindNames[static_cast<int>(a.kind)];
    switch (a.kind) {
      case AttrKind::kF64:
        out << ' ' << real_text(a.real);
        break;
      case AttrKind::kString:
        out << ' ' << a.text;
        break;
      case AttrKind::kS64:
      case AttrKind::kS32:
        // An empty list is written as 0, the value build_frame would pass for it, because
        // parse_text demands exactly one value for a scalar.
        out << ' ' << (a.ints.empty() ? 0 : a.ints[0]);
        break;
      default:
        for (int64_t v : a.ints) out << ' ' << v;
    }
    out << '\n';
  }
  if (!desc.expect.empty()) out << "expect " << desc.expect << '\n';
  return out.str();
}

FrameDesc parse_text(const std::string& text) {
  FrameDesc desc;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    try {
      std::istringstream in(line);
      std::string key;
      if (!(in >> key)) continue;
      if (key[0] == '#') {
        std::string note = line.substr(line.find('#') + 1);
        if (!note.empty() && note[0] == ' ') note.erase(0, 1);
        desc.notes.push_back(note);
      } else if (key == "handler") {
        in >> desc.handler;
        if (!find_handler(desc.handler)) throw std::runtime_error("unknown handler " + desc.handler);
      } else if (key == "stage") {
        std::string w;
        in >> w;
        // If the number is absent, w stays empty and parse_int throws, so a bare "stage" is an
        // error.
        desc.stage = parse_int(w);
      } else if (key == "struct_size_delta") {
        std::string w;
        in >> w;
        desc.struct_size_delta = parse_int(w);
      } else if (key == "metadata") {
        desc.metadata = true;
      } else if (key == "arg") {
        desc.args.push_back(parse_buffer(in, true));
      } else if (key == "ret") {
        desc.rets.push_back(parse_buffer(in, false));
      } else if (key == "attr") {
        AttrDesc a;
        std::string kind;
        if (!(in >> a.name >> kind)) throw std::runtime_error("attr needs a name and a kind");
        // kind is a std::string, so find compares contents and not pointers; the offset of the
        // match is the AttrKind value.
        const auto* found = std::find(std::begin(kAttrKindNames), std::end(kAttrKindNames), kind);
        if (found == std::end(kAttrKindNames)) throw std::runtime_error("unknown attr kind " + kind);
        a.kind = static_cast<AttrKind>(found - std::begin(kAttrKindNames));
        std::string w;
        if (a.kind == AttrKind::kString) {
          a.text = rest_of_line(in);
        } else if (a.kind == AttrKind::kF64) {
          if (!(in >> w)) throw std::runtime_error("attr needs a value");
          a.real = parse_real(w);
        } else {
          while (in >> w) a.ints.push_back(parse_int(w));
          // Array attributes may be empty, scalars must have exactly one value.
          const bool scalar = a.kind == AttrKind::kS64 || a.kind == AttrKind::kS32;
          if (scalar && a.ints.size() != 1) throw std::runtime_error("scalar attr needs one value");
        }
        desc.attrs.push_back(std::move(a));
      } else if (key == "expect") {
        desc.expect = rest_of_line(in);
      } else {
        throw std::runtime_error("unknown line kind " + key);
      }
    } catch (const std::exception& e) {
      throw std::runtime_error("line " + std::to_string(number) + ": " + e.what());
    }
  }
  // Checked after the loop because the handler line may stand anywhere; text holding only notes
  // ends up here.
  if (desc.handler.empty()) throw std::runtime_error("no handler line");
  return desc;
}

// Expands each catalogue row into the handler's name, the spelling of its signature, its back end
// and its entry point. The table is built on first use and not changed afterwards, so the pointers
// that find_handler returns stay valid.
const std::vector<HandlerInfo>& handlers() {
  static const std::vector<HandlerInfo> all = [] {
    std::vector<HandlerInfo> v = {
#define CORVANE_HANDLER(name, signature, backend, implementation) \
  {#name, #signature, Backend::backend, &entries::name, {}},
#include "ffi/catalogue.def"
#undef CORVANE_HANDLER
    };
    // The complex distributed rows take complex128 buffers, which these
    // frames do not build; the MPI tests drive them.
    v.erase(std::remove_if(v.begin(), v.end(),
                           [](const HandlerInfo& h) {
                             return std::string(h.signature).find("WideComplex") !=
                                    std::string::npos;
                           }),
            v.end());
    // Done after the erase, so layout_of, which throws on signatures it does not know, is never
    // asked about the removed rows.
    for (HandlerInfo& h : v) h.layout = layout_of(h.signature);
    return v;
  }();
  return all;
}

const HandlerInfo* find_handler(const std::string& name) {
  for (const HandlerInfo& h : handlers()) {
    if (name == h.name) return &h;
  }
  return nullptr;
}

// k must lie in [0, kFixtures); resolve checks this for token words before it gets here.
int64_t fixture_dimension(int k) {
  static const int64_t dims[kFixtures] = {1, 2, 3, 5};
  return dims[k];
}

harness::Frame build_frame(const FrameDesc& desc) {
  // Stale words first: making them pushes older tokens out of the store.
  std::vector<std::vector<int64_t>> words(desc.args.size());
  // Pass 0 resolves the stale words and pass 1 the others. Each reference is resolved separately,
  // so the same word used twice stands for two factorizations.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < desc.args.size(); ++i) {
      const BufferDesc& b = desc.args[i];
      // The copy is made only while the list is empty, so pass 1 does not overwrite tokens that
      // pass 0 stored.
      if (words[i].empty()) words[i] = b.ints;
      for (const auto& [pos, name] : b.refs) {
        if ((name.rfind("stale-", 0) == 0) != (pass == 0)) continue;
        // A reference past the plain values extends the list with zeros: no ints and a reference
        // at position 2 give {0, 0, token}.
        if (words[i].size() <= pos) words[i].resize(pos + 1, 0);
        words[i][pos] = resolve(name);
      }
    }
  }

  harness::Frame f;
  for (size_t i = 0; i < desc.args.size(); ++i) {
    const BufferDesc& b = desc.args[i];
    const int64_t count = storage_count(b.dims, kMaxElements);
    if (count < 0) throw std::runtime_error("buffer too large for a frame");
    const size_t n = static_cast<size_t>(count);
    switch (b.dtype) {
      case XLA_FFI_DataType_S32: {
        std::vector<int32_t> v(n, 0);
        // Missing values stay zero and surplus ones are ignored, which satisfies the harness's
        // rule that the values number the dims' product. Values and tokens alike are narrowed to
        // 32 bits here.
        for (size_t k = 0; k < std::min(n, words[i].size()); ++k) v[k] = static_cast<int32_t>(words[i][k]);
        f.arg_s32(std::move(v), b.dims);
        break;
      }
      case XLA_FFI_DataType_S64: {
        std::vector<int64_t> v(n, 0);
        for (size_t k = 0; k < std::min(n, words[i].size()); ++k) v[k] = words[i][k];
        f.arg_s64(std::move(v), b.dims);
        break;
      }
      case XLA_FFI_DataType_F64: {
        std::vector<double> v(n, 0.0);
        for (size_t k = 0; k < std::min(n, b.reals.size()); ++k) v[k] = b.reals[k];
        f.arg_f64(std::move(v), b.dims);
        break;
      }
      default:
        f.arg_zeros(b.dtype, b.dims);
    }
  }
  for (const BufferDesc& b : desc.rets) {
    if (storage_count(b.dims, kMaxElements) < 0) throw std::runtime_error("result too large");
    if (b.dtype == XLA_FFI_DataType_F64) {
      f.ret_f64(b.dims);
    } else if (b.dtype == XLA_FFI_DataType_S64) {
      f.ret_s64(b.dims);
    } else {
      f.ret_zeros(b.dtype, b.dims);
    }
  }
  for (const AttrDesc& a : desc.attrs) {
    const int64_t first = a.ints.empty() ? 0 : a.ints[0];
    switch (a.kind) {
      case AttrKind::kS64:
        f.attr(a.name, first);
        break;
      case AttrKind::kS32:
        f.attr_i32(a.name, static_cast<int32_t>(first));
        break;
      case AttrKind::kF64:
        f.attr_f64(a.name, a.real);
        break;
      case AttrKind::kArrayS64:
        f.attr_array(a.name, a.ints);
        break;
      case AttrKind::kArrayS32:
        f.attr_array_i32(a.name, std::vector<int32_t>(a.ints.begin(), a.ints.end()));
        break;
      case AttrKind::kString:
        f.attr_string(a.name, a.text);
        break;
    }
  }
  f.stage(static_cast<int>(desc.stage));
  // Computed in signed arithmetic so that a negative delta shortens the reported size; -8 reports
  // eight bytes less than XLA_FFI_CallFrame_STRUCT_SIZE.
  f.struct_size(static_cast<size_t>(static_cast<int64_t>(XLA_FFI_CallFrame_STRUCT_SIZE) +
                                    desc.struct_size_delta));
  return f;
}

// Throws for a description that cannot be turned into a frame; an error returned by the handler is
// not an exception but ends up in the Outcome. Whether results were written is read after the
// call, from the same Frame.
Outcome run_frame(const FrameDesc& desc) {
  const HandlerInfo* h = find_handler(desc.handler);
  if (!h) throw std::runtime_error("unknown handler " + desc.handler);
  harness::Frame f = build_frame(desc);
  harness::CallResult r = desc.metadata ? f.query_metadata(h->entry).result : f.call(h->entry);
  return {r.code, r.message, f.results_unwritten()};
}

// These spellings are also what the first word of an "expect" line is compared with. The harness's
// -1, for an error object that claims code OK, comes out as "OTHER".
const char* code_name(int code) {
  switch (code) {
    case 0:
      return "ok";
    case XLA_FFI_Error_Code_INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case XLA_FFI_Error_Code_INTERNAL:
      return "INTERNAL";
    case XLA_FFI_Error_Code_UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case XLA_FFI_Error_Code_UNKNOWN:
      return "UNKNOWN";
    default:
      return "OTHER";
  }
}

// Returns an empty string when the outcome is acceptable, otherwise the first objection found,
// followed by the code and message received. The general rules come first, then expect_ok, then
// the description's own expectation, each consulted only if nothing was wrong before.
std::string judge(const FrameDesc& desc, const Outcome& o, bool expect_ok) {
  const HandlerInfo* h = find_handler(desc.handler);
  if (!h) return "unknown handler";
  const std::string_view prefix = message_prefix(h->backend);
  const bool prefixed = starts_with(o.message, prefix);
  const bool error_code = o.code == XLA_FFI_Error_Code_INVALID_ARGUMENT ||
                          o.code == XLA_FFI_Error_Code_INTERNAL;
  std::string wrong;

  if (desc.metadata) {
    // A metadata query is held to the size check too: with any nonzero delta it must fail with
    // INVALID_ARGUMENT. In either case the results must be untouched.
    if (desc.struct_size_delta != 0) {
      if (o.code != XLA_FFI_Error_Code_INVALID_ARGUMENT) wrong = "call frame of another size answered";
    } else if (o.code != 0) {
      wrong = "metadata query failed";
    }
    if (wrong.empty() && !o.results_unwritten) wrong = "metadata query wrote a result";
  } else {
    switch (binding_verdict(desc, h->layout)) {
      case Verdict::kRefused:
        if (o.code != XLA_FFI_Error_Code_INVALID_ARGUMENT || o.message.empty()) {
          wrong = "a frame the binding must refuse was not refused with INVALID_ARGUMENT";
        } else if (!o.results_unwritten) {
          wrong = "a refused frame had its results written";
        }
        break;
      case Verdict::kTailDtype:
        if (!error_code) {
          wrong = "a variadic buffer of another element type was accepted";
        } else if (!prefixed && o.message.find("Wrong buffer dtype") == std::string::npos) {
          wrong = "neither the back end's message nor the binding's dtype diagnostic";
        }
        break;
      case Verdict::kImplementation:
        // Success is accepted here without looking at the numbers. A failure must carry
        // INVALID_ARGUMENT or INTERNAL and start with the back end's own prefix.
        if (o.code != 0 && !error_code) {
          wrong = std::string("error code ") + code_name(o.code);
        } else if (o.code != 0 && !prefixed) {
          wrong = "message does not start with \"" + std::string(prefix) + "\"";
        } else if (o.message.find("unexpected failure") != std::string::npos) {
          wrong = "an exception escaped the implementation";
        } else if (o.code == XLA_FFI_Error_Code_INTERNAL &&
                   o.message.find("out of memory") != std::string::npos) {
          wrong = "an allocation for a small frame failed";
        }
        break;
    }
  }
  if (wrong.empty() && expect_ok && o.code != 0) wrong = "a valid frame was refused";
  if (wrong.empty() && !desc.expect.empty()) {
    std::istringstream in(desc.expect);
    std::string code;
    in >> code;
    const std::string text = rest_of_line(in);
    // "expect INVALID_ARGUMENT corvane" demands that code and a message beginning with "corvane";
    // with the code alone, any message will do.
    if (code != code_name(o.code) || !starts_with(o.message, text)) {
      wrong = "expected " + desc.expect;
    }
  }
  if (wrong.empty()) return wrong;
  return wrong + " (got " + code_name(o.code) + (o.message.empty() ? "" : ": " + o.message) + ")";
}

// Reduces an outcome to a key under which similar outcomes fall together. Successes are kept apart
// by handler, failures are not: "corvane(x): row 7" becomes "corvane: row #" after the code name,
// whichever handler reported it.
std::string outcome_class(const FrameDesc& desc, const Outcome& o) {
  if (desc.metadata) return std::string("metadata ") + code_name(o.code);
  if (o.code == 0) return "ok " + desc.handler;
  std::string text = o.message;
  if (starts_with(text, "corvane(")) {
    // One class per message, whichever back end gave it.
    text = "corvane" + text.substr(std::min(text.size(), text.find(')') + 1));
  } else if (!starts_with(text, "corvane")) {
    // The binding's diagnostics: the last line up to its first colon.
    const size_t nl = text.rfind('\n');
    if (nl != std::string::npos) text = text.substr(nl + 1);
    // Drops a leading bracketed tag, so "[tag] Wrong buffer dtype: ..." ends as "binding: Wrong
    // buffer dtype". If there is no "] ", npos + 2 wraps to 1 and only the bracket itself is
    // removed.
    if (starts_with(text, "[")) text = text.substr(std::min(text.size(), text.find("] ") + 2));
    text = "binding: " + text.substr(0, text.find(':'));
  }
  return std::string(code_name(o.code)) + " " + blur_numbers(text);
}

}  // namespace corvane::fuzz
