#include "brindlet_msp/fec.hpp"

#include "gf_rows.hpp"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brindlet_msp::fec {
namespace {

Field make_field() {
  Field f{};
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    f.exp[i] = static_cast<std::uint8_t>(x);
    f.exp[i + 255] = static_cast<std::uint8_t>(x);
    f.log[x] = static_cast<std::uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      f.mul[a][b] = (a == 0 || b == 0) ? 0 : f.exp[f.log[a] + f.log[b]];
    }
  }
  return f;
}

// x^c with x^0 = 1 for every x and 0^c = 0 for c > 0.
std::uint8_t power(const Field& f, std::uint8_t x, unsigned c) {
  if (c == 0) return 1;
  if (x == 0) return 0;
  return f.exp[(c * f.log[x]) % 255];
}

// Stops the process on a fault of this file's own callers, never on data that
// arrived from a peer.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "brindlet fec: %s\n", what);
  std::abort();
}

// The ISA-L table of every coefficient: 16 products with the low nibbles, then
// 16 with the high nibbles (the layout `ec_init_tables` writes), so that tables
// for a decoding matrix are copies instead of fresh multiplications.
struct NibbleTables {
  std::array<std::array<std::uint8_t, 32>, 256> of;
};

const NibbleTables& nibble_tables() {
  static const std::unique_ptr<const NibbleTables> t = [] {
    auto n = std::make_unique<NibbleTables>();
    const Field& f = field();
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned x = 0; x < 16; ++x) {
        n->of[a][x] = f.mul[a][x];
        n->of[a][16 + x] = f.mul[a][x << 4];
      }
    }
    return n;
  }();
  return *t;
}

}  // namespace

namespace detail {

void mul_add_bytes(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t a, std::size_t from, std::size_t n) {
  const auto& times = field().mul[a];
  for (std::size_t i = from; i < n; ++i) dst[i] ^= times[src[i]];
}

namespace {
#if defined(__x86_64__)
const bool cpu_has_ssse3 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();

__attribute__((target("ssse3"))) void mul_add_ssse3(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t a,
                                                    std::size_t n) {
  const std::uint8_t* t = nibble_tables().of[a].data();
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16));
  const __m128i nibble = _mm_set1_epi8(0x0f);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i product = _mm_xor_si128(_mm_shuffle_epi8(low, _mm_and_si128(x, nibble)),
                                          _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi64(x, 4), nibble)));
    __m128i* out = reinterpret_cast<__m128i*>(dst + i);
    _mm_storeu_si128(out, _mm_xor_si128(_mm_loadu_si128(out), product));
  }
  mul_add_bytes(dst, src, a, i, n);
}
#endif
}  // namespace

void mul_add(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t a, std::size_t n) {
#if defined(__x86_64__)
  if (cpu_has_ssse3 && n >= 16) {
    mul_add_ssse3(dst, src, a, n);
    return;
  }
#endif
  mul_add_bytes(dst, src, a, 0, n);
}

}  // namespace detail

namespace {

// One slot per k: the matrix, and separately ISA-L's expanded tables for all 64
// rows (32 bytes per coefficient), so that a user of the scalar path alone never
// pays for them. The tables of the first m rows are a prefix of the 64-row ones.
// They sit on a cache line boundary, so that none of ISA-L's 32-byte loads of
// them straddles two lines.
struct AlignedFree {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

struct Slots {
  std::array<std::once_flag, max_data + 1> matrix_once;
  std::array<std::vector<std::uint8_t>, max_data + 1> matrices;
  std::array<std::once_flag, max_data + 1> tables_once;
  std::array<std::unique_ptr<std::uint8_t, AlignedFree>, max_data + 1> tables;
};

Slots& slots() {
  static Slots s;
  return s;
}

// Each k's tables once built (null before), so that every call after the first
// finds them with one load: no `std::call_once` and no guard of a function-local
// static on the way. Constant-initialised.
std::array<std::atomic<const std::uint8_t*>, max_data + 1> built_tables{};

const std::uint8_t* isal_tables(unsigned k) {
  if (const std::uint8_t* t = built_tables[k].load(std::memory_order_acquire)) return t;
  Slots& s = slots();
  std::call_once(s.tables_once[k], [&] {
    auto m = matrix(k);
    std::vector<std::uint8_t> coeffs(m.begin(), m.end());
    const std::size_t size = 32u * k * max_parity;  // a multiple of 64
    std::unique_ptr<std::uint8_t, AlignedFree> t(static_cast<std::uint8_t*>(std::aligned_alloc(64, size)));
    if (!t) throw std::bad_alloc();
    ec_init_tables(static_cast<int>(k), static_cast<int>(max_parity), coeffs.data(), t.get());
    s.tables[k] = std::move(t);
    built_tables[k].store(s.tables[k].get(), std::memory_order_release);
  });
  return s.tables[k].get();
}

// ISA-L's AVX, AVX2 and AVX-512 routines return with the upper halves of the
// vector registers still marked in use (they end without `vzeroupper`). Until
// that is cleared, legacy-SSE code the caller runs next is slowed down: a chain
// of SSE2 operations right after a call took about twice as long on our
// machines. A `vzeroupper` costs about a cycle; it is only issued where the
// processor has AVX, which is the only place ISA-L takes those routines. (A call
// made before this file's statics are set up skips it, which is harmless.)
#if defined(__x86_64__)
const bool cpu_has_avx = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") != 0;
}();

__attribute__((target("avx"))) void zero_upper_avx() { _mm256_zeroupper(); }

void end_vector_code() {
  if (cpu_has_avx) zero_upper_avx();
}
#else
void end_vector_code() {}
#endif

// multiply_isal for payloads too long for one ISA-L call (its length is an int):
// in slices, through copies of the pointer arrays moved along each slice.
[[gnu::noinline]] void multiply_isal_sliced(std::size_t n, unsigned k, unsigned rows, const std::uint8_t* tables,
                                            std::span<const std::uint8_t* const> inputs,
                                            std::span<std::uint8_t* const> outputs) {
  std::array<std::uint8_t*, max_data> in;
  std::array<std::uint8_t*, max_data> out;
  for (std::size_t chunk = 0; chunk < n;) {
    const std::size_t len = std::min<std::size_t>(n - chunk, INT_MAX / 2);
    for (unsigned i = 0; i < k; ++i) in[i] = const_cast<std::uint8_t*>(inputs[i]) + chunk;
    for (unsigned r = 0; r < rows; ++r) out[r] = outputs[r] + chunk;
    ec_encode_data(static_cast<int>(len), static_cast<int>(k), static_cast<int>(rows),
                   const_cast<std::uint8_t*>(tables), in.data(), out.data());
    chunk += len;
  }
}

// outputs[r] = Σ_i coeffs[r × k + i] · inputs[i] over n bytes, through ISA-L with
// already expanded tables.
void multiply_isal(std::size_t n, unsigned k, unsigned rows, const std::uint8_t* tables,
                   std::span<const std::uint8_t* const> inputs, std::span<std::uint8_t* const> outputs) {
  // ISA-L wants mutable pointer arrays; it only reads them and the inputs. A
  // payload within one call's length (every one a datagram carries) goes
  // straight through on the caller's own arrays, with nothing copied.
  if (n <= INT_MAX / 2) {
    ec_encode_data(static_cast<int>(n), static_cast<int>(k), static_cast<int>(rows),
                   const_cast<std::uint8_t*>(tables), const_cast<std::uint8_t**>(inputs.data()),
                   const_cast<std::uint8_t**>(outputs.data()));
  } else {
    multiply_isal_sliced(n, k, rows, tables, inputs, outputs);
  }
  end_vector_code();
}

void multiply_scalar(std::size_t n, unsigned k, unsigned rows, const std::uint8_t* coeffs,
                     std::span<const std::uint8_t* const> inputs, std::span<std::uint8_t* const> outputs) {
  const Field& f = field();
  const std::size_t whole = n - n % 16;
  for (unsigned r = 0; r < rows; ++r) {
    std::uint8_t* out = outputs[r];
    std::memset(out, 0, n);
    for (unsigned i = 0; i < k; ++i) {
      const std::uint8_t a = coeffs[r * k + i];
      const std::uint8_t* in = inputs[i];
      if (a == 0) continue;
      if (a == 1) {
        for (std::size_t j = 0; j < n; ++j) out[j] ^= in[j];
        continue;
      }
      const auto& row = f.mul[a];
      std::uint8_t lo[16];
      std::uint8_t hi[16];
      for (unsigned x = 0; x < 16; ++x) {
        lo[x] = row[x];
        hi[x] = row[x << 4];
      }
      std::size_t j = 0;
      for (; j < whole; j += 16) {
        for (unsigned b = 0; b < 16; ++b) {
          const std::uint8_t v = in[j + b];
          out[j + b] ^= static_cast<std::uint8_t>(lo[v & 0x0f] ^ hi[v >> 4]);
        }
      }
      for (; j < n; ++j) out[j] ^= row[in[j]];
    }
  }
}

bool parity_args_ok(std::span<const std::uint8_t* const> data, std::span<std::uint8_t* const> parity) {
  return !data.empty() && data.size() <= max_data && parity.size() <= max_parity;
}

}  // namespace

const Field& field() {
  static const std::unique_ptr<const Field> f = std::make_unique<const Field>(make_field());
  return *f;
}

std::uint8_t multiply(std::uint8_t a, std::uint8_t b) { return field().mul[a][b]; }

std::uint8_t inverse(std::uint8_t a) {
  if (a == 0) return 0;
  const Field& f = field();
  return f.exp[(255 - f.log[a]) % 255];
}

std::vector<std::uint8_t> build_matrix(unsigned k) {
  if (k < 1 || k > max_data) return {};
  const Field& f = field();
  std::vector<std::uint8_t> v(static_cast<std::size_t>(k) * k);
  for (unsigned r = 0; r < k; ++r) {
    for (unsigned c = 0; c < k; ++c) v[r * k + c] = power(f, static_cast<std::uint8_t>(r), c);
  }
  // The points 0..k-1 are distinct, so the Vandermonde square always inverts.
  std::vector<std::uint8_t> inv(v.size());
  if (!invert(v, inv, k)) fault("Vandermonde top square is invertible");
  v = std::move(inv);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(max_parity) * k, 0);
  for (unsigned p = 0; p < max_parity; ++p) {
    const auto x = static_cast<std::uint8_t>(k + p);
    for (unsigned i = 0; i < k; ++i) {
      std::uint8_t sum = 0;
      for (unsigned c = 0; c < k; ++c) sum ^= f.mul[power(f, x, c)][v[c * k + i]];
      out[p * k + i] = sum;
    }
  }
  return out;
}

std::span<const std::uint8_t> matrix(unsigned k) {
  if (k < 1 || k > max_data) return {};
  Slots& s = slots();
  std::call_once(s.matrix_once[k], [&] { s.matrices[k] = build_matrix(k); });
  return s.matrices[k];
}

unsigned parity_count(unsigned k, unsigned percent) {
  if (percent == 0) return 0;
  const std::uint64_t f = std::min(percent, max_percent);
  const std::uint64_t m = (static_cast<std::uint64_t>(k) * f + 99) / 100;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(m, 1, max_parity));
}

std::uint32_t Group::data_len(unsigned i) const {
  const std::uint64_t start = static_cast<std::uint64_t>(i) * n;
  if (start >= bytes) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, bytes - start));
}

std::vector<Group> plan_frame(std::uint64_t total_bytes, std::uint16_t payload) {
  std::vector<Group> groups;
  plan_frame(total_bytes, payload, groups);
  return groups;
}

void plan_frame(std::uint64_t total_bytes, std::uint16_t payload, std::vector<Group>& groups) {
  groups.clear();
  if (total_bytes == 0 || payload == 0) return;
  const std::uint64_t per_group = static_cast<std::uint64_t>(max_data) * payload;
  const std::uint64_t count = (total_bytes + per_group - 1) / per_group;
  const std::uint64_t base = total_bytes / count;
  const std::uint64_t extra = total_bytes % count;
  groups.reserve(count);
  std::uint64_t offset = 0;
  for (std::uint64_t g = 0; g < count; ++g) {
    Group grp;
    grp.offset = offset;
    grp.bytes = static_cast<std::uint32_t>(base + (g < extra ? 1 : 0));
    grp.k = static_cast<std::uint16_t>((grp.bytes + payload - 1) / payload);
    grp.n = (grp.bytes + grp.k - 1) / grp.k;
    offset += grp.bytes;
    groups.push_back(grp);
  }
}

std::optional<Group> group_shape(std::uint16_t k, std::uint16_t m, std::uint32_t bytes) {
  if (k < 1 || k > max_data || m > max_parity || bytes == 0) return std::nullopt;
  Group g;
  g.bytes = bytes;
  g.k = k;
  g.n = static_cast<std::uint32_t>((static_cast<std::uint64_t>(bytes) + k - 1) / k);
  if (static_cast<std::uint64_t>(k - 1u) * g.n >= bytes) return std::nullopt;
  return g;
}

bool compute_parity(std::size_t n, std::span<const std::uint8_t* const> data,
                    std::span<std::uint8_t* const> parity) {
  if (!parity_args_ok(data, parity)) return false;
  if (parity.empty() || n == 0) return true;
  const auto k = static_cast<unsigned>(data.size());
  if (k == 1) {
    // Every coefficient of the one-column matrix is 1: each parity packet is a
    // copy of the data packet, and a copy beats a table-driven multiply.
    for (std::uint8_t* out : parity) std::memcpy(out, data[0], n);
    return true;
  }
  multiply_isal(n, k, static_cast<unsigned>(parity.size()), isal_tables(k), data, parity);
  return true;
}

bool compute_parity_scalar(std::size_t n, std::span<const std::uint8_t* const> data,
                           std::span<std::uint8_t* const> parity) {
  if (!parity_args_ok(data, parity)) return false;
  if (parity.empty() || n == 0) return true;
  const auto k = static_cast<unsigned>(data.size());
  multiply_scalar(n, k, static_cast<unsigned>(parity.size()), matrix(k).data(), data, parity);
  return true;
}

bool invert(std::span<std::uint8_t> a, std::span<std::uint8_t> b, unsigned n) {
  const std::size_t cells = static_cast<std::size_t>(n) * n;
  if (a.size() < cells || b.size() < cells) fault("matrix inversion given a buffer shorter than n x n");
  const Field& f = field();
  std::fill_n(b.begin(), cells, 0);
  for (unsigned i = 0; i < n; ++i) b[i * n + i] = 1;
  for (unsigned col = 0; col < n; ++col) {
    unsigned pivot = col;
    while (pivot < n && a[pivot * n + col] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col) {
      std::swap_ranges(a.begin() + pivot * n, a.begin() + pivot * n + n, a.begin() + col * n);
      std::swap_ranges(b.begin() + pivot * n, b.begin() + pivot * n + n, b.begin() + col * n);
    }
    // Columns left of `col` are already zero in the pivot row, so A's rows
    // change only from `col` on.
    const auto& scale = f.mul[f.exp[255 - f.log[a[col * n + col]]]];
    for (unsigned c = col; c < n; ++c) a[col * n + c] = scale[a[col * n + c]];
    for (unsigned c = 0; c < n; ++c) b[col * n + c] = scale[b[col * n + c]];
    for (unsigned r = 0; r < n; ++r) {
      const std::uint8_t factor = a[r * n + col];
      if (r == col || factor == 0) continue;
      const auto& times = f.mul[factor];
      for (unsigned c = col; c < n; ++c) a[r * n + c] ^= times[a[col * n + c]];
      for (unsigned c = 0; c < n; ++c) b[r * n + c] ^= times[b[col * n + c]];
    }
  }
  return true;
}

// The decoder's working space: fixed blocks for the largest group, and the
// tables of the decoding rows, grown to the largest shape seen.
struct FecScratch::Space {
  // A row of the system the decoder solves: lost + (k − lost) + lost columns,
  // padded to whole 16-byte blocks.
  static constexpr std::size_t stride = (max_data + max_parity + 15) / 16 * 16;

  std::array<std::uint8_t, max_data> lost{};
  std::array<std::uint8_t, max_parity> chosen{};
  std::array<const std::uint8_t*, max_data> inputs{};
  std::array<std::uint8_t*, max_parity> outputs{};
  std::array<std::uint8_t, max_parity * stride> system{};
  std::unique_ptr<std::uint8_t, AlignedFree> tables;  // 32 bytes per coefficient
  std::size_t tables_size = 0;
};

FecScratch::FecScratch() : space_(std::make_unique<Space>()) {}
FecScratch::FecScratch(FecScratch&&) noexcept = default;
FecScratch& FecScratch::operator=(FecScratch&&) noexcept = default;
FecScratch::~FecScratch() = default;

namespace {

// The one decoder behind `recover` and `restore`. `shards` has k + m entries,
// readable where `there` says a shard is present; `data_out` has k entries,
// writable where a data shard is lost. The caller has checked k, m and L.
//
// With the lost data shards d and the chosen parity shards p, each parity's
// syndrome s = p − Σ_present P[p][c]·data_c equals Σ_lost P[p][t]·d_t, so
// d = A⁻¹·s with A the lost × lost block of P. The syndromes are not written
// out: eliminating A from [A | P_present | I] leaves A⁻¹ applied to the
// syndromes' coefficients, the decoding rows of the received shards, and one
// multiply-accumulate pass over the k received shards writes each lost shard
// once, in its final place. The elimination works on whole rows, 16 bytes at a
// time, and costs a small part of that pass.
bool decode(FecScratch::Space& s, unsigned k, unsigned m, std::size_t len, const bool* there,
            std::span<const std::uint8_t* const> shards, std::span<std::uint8_t* const> data_out) {
  unsigned lost = 0;
  for (unsigned c = 0; c < k; ++c) {
    if (!there[c]) s.lost[lost++] = static_cast<std::uint8_t>(c);
  }
  if (lost == 0) return true;
  unsigned chosen = 0;
  for (unsigned p = 0; p < m && chosen < lost; ++p) {
    if (there[k + p]) s.chosen[chosen++] = static_cast<std::uint8_t>(p);
  }
  if (chosen < lost) return false;

  // Inputs: the present data shards in index order, then the chosen parities.
  const unsigned kept = k - lost;
  for (unsigned c = 0, n = 0; c < k; ++c) {
    if (there[c]) s.inputs[n++] = shards[c];
  }
  for (unsigned r = 0; r < lost; ++r) s.inputs[kept + r] = shards[k + s.chosen[r]];
  for (unsigned t = 0; t < lost; ++t) s.outputs[t] = data_out[s.lost[t]];

  // Row r: the chosen parity's coefficients of the lost shards, of the present
  // shards, then row r of the identity.
  const std::size_t width = (2u * lost + kept + 15) / 16 * 16;
  const std::uint8_t* gen = matrix(k).data();
  auto row_of = [&](unsigned r) { return s.system.data() + r * FecScratch::Space::stride; };
  for (unsigned r = 0; r < lost; ++r) {
    std::uint8_t* row = row_of(r);
    std::fill_n(row, width, 0);
    const std::uint8_t* p = gen + s.chosen[r] * k;
    for (unsigned t = 0; t < lost; ++t) row[t] = p[s.lost[t]];
    for (unsigned c = 0, n = lost; c < k; ++c) {
      if (there[c]) row[n++] = p[c];
    }
    row[lost + kept + r] = 1;
  }
  // Gauss-Jordan elimination of the first `lost` columns. Any k rows of a
  // systematic Vandermonde code are independent, so A is never singular for a
  // group a sender makes; a refusal is kept for safety's sake.
  const Field& f = field();
  for (unsigned col = 0; col < lost; ++col) {
    unsigned pivot = col;
    while (pivot < lost && row_of(pivot)[col] == 0) ++pivot;
    if (pivot == lost) return false;
    if (pivot != col) std::swap_ranges(row_of(pivot), row_of(pivot) + width, row_of(col));
    std::uint8_t* prow = row_of(col);
    const std::uint8_t to_one = f.exp[255 - f.log[prow[col]]];
    // Scale the pivot row to 1 at `col`: add (to_one + 1) times itself.
    if (to_one != 1) detail::mul_add(prow, prow, static_cast<std::uint8_t>(to_one ^ 1), width);
    for (unsigned q = 0; q < lost; ++q) {
      std::uint8_t* qrow = row_of(q);
      if (q != col && qrow[col] != 0) detail::mul_add(qrow, prow, qrow[col], width);
    }
  }

  const std::size_t table_bytes = 32 * static_cast<std::size_t>(lost) * k;
  if (s.tables_size < table_bytes) {
    const std::size_t size = (table_bytes + 63) / 64 * 64;
    std::unique_ptr<std::uint8_t, AlignedFree> t(static_cast<std::uint8_t*>(std::aligned_alloc(64, size)));
    if (!t) throw std::bad_alloc();
    s.tables = std::move(t);
    s.tables_size = size;
  }
  // Row t now reads [e_t | decoding row of lost shard t over the k inputs].
  const NibbleTables& nt = nibble_tables();
  std::uint8_t* table = s.tables.get();
  for (unsigned t = 0; t < lost; ++t) {
    const std::uint8_t* row = row_of(t) + lost;
    for (unsigned i = 0; i < k; ++i, table += 32) std::memcpy(table, nt.of[row[i]].data(), 32);
  }
  multiply_isal(len, k, lost, s.tables.get(), std::span<const std::uint8_t* const>(s.inputs.data(), k),
                std::span<std::uint8_t* const>(s.outputs.data(), lost));
  return true;
}

}  // namespace

bool recover(FecScratch& scratch, unsigned k, unsigned m, std::span<std::uint8_t> shards, std::size_t shard_len,
             std::span<const std::uint8_t> present) {
  if (shard_len == 0 || k < 1 || k > max_data || m > max_parity || present.size() != k + m) return false;
  if (shards.size() / shard_len < k + m) return false;
  std::array<bool, max_data + max_parity> there{};
  std::array<const std::uint8_t*, max_data + max_parity> in{};
  std::array<std::uint8_t*, max_data> out{};
  for (unsigned i = 0; i < k + m; ++i) {
    there[i] = i < k ? (present[i] & 1) != 0 : present[i] != 0;
    in[i] = shards.data() + i * shard_len;
    if (i < k) out[i] = shards.data() + i * shard_len;
  }
  return decode(scratch.space(), k, m, shard_len, there.data(), std::span(in.data(), k + m),
                std::span(out.data(), k));
}

bool restore(unsigned k, unsigned m, std::size_t n, std::span<const std::uint8_t* const> packets,
             std::span<std::uint8_t* const> data_out) {
  if (k < 1 || k > max_data || m > max_parity) return false;
  if (packets.size() != k + m || data_out.size() != k) return false;
  std::array<bool, max_data + max_parity> there{};
  unsigned arrived = 0;
  for (unsigned i = 0; i < k + m; ++i) {
    there[i] = packets[i] != nullptr;
    arrived += there[i] ? 1 : 0;
  }
  if (arrived < k) return false;
  for (unsigned i = 0; i < k; ++i) {
    if (!there[i] && data_out[i] == nullptr) return false;
  }
  if (n == 0) return true;
  FecScratch scratch;
  return decode(scratch.space(), k, m, n, there.data(), packets, data_out);
}

}  // namespace brindlet_msp::fec
