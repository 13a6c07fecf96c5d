#include "data_source/csv/block.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace plank::csv {

namespace {

constexpr uint8_t kQuote = '"';
constexpr size_t kChunk = 64;
// How far the read before a block's cut reaches beyond it.
constexpr size_t kReadPastCut = 16 << 10;

std::atomic<detail::Kernel> forced_kernel{detail::Kernel::Auto};

// AVX2 with the bit instructions that came with it (the scans count bits).
bool has_avx2() {
#if defined(__SSE2__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul");
#else
  return false;
#endif
}

detail::Kernel active_kernel() {
  const detail::Kernel forced = forced_kernel.load(std::memory_order_relaxed);
  if (forced != detail::Kernel::Auto) return forced;
#if defined(__SSE2__)
  return has_avx2() ? detail::Kernel::Avx2 : detail::Kernel::Sse2;
#else
  return detail::Kernel::Scalar;
#endif
}

// Bits [0, n) of a chunk; all of them from 64 on.
inline uint64_t below(size_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

inline bool line_end(uint8_t c) { return c == '\r' || c == '\n'; }

// The first byte of [p, end) equal to a, b or c, or end. With vectors, reads
// up to 15 bytes past `end` (a block has Block::kSlack readable bytes).
template <bool kVector>
inline const uint8_t* find3(const uint8_t* p, const uint8_t* end, uint8_t a, uint8_t b, uint8_t c) {
#if defined(__SSE2__)
  if constexpr (kVector) {
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    const __m128i vc = _mm_set1_epi8(static_cast<char>(c));
    while (p < end) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)), _mm_cmpeq_epi8(v, vc));
      const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
      if (bits != 0) return std::min(p + __builtin_ctz(bits), end);
      p += 16;
    }
    return end;
  }
#endif
  while (p < end && *p != a && *p != b && *p != c) ++p;
  return p;
}

// The masks of one 64-byte chunk, bit i for byte i.
struct ScanMasks {  // for the reader
  uint64_t quote, delimiter, eol, lf, escape, comment;
};
// For the reader's loop over quote-free text: LFs, and whatever makes a
// chunk leave that loop (quotes, CRs, comment characters).
struct PlainMasks {
  uint64_t lf;
  bool special;
};
// For the splitter. Quotes, CRs and comments are rare in the runs of plain
// fields it crosses, so they share one mask and only a chunk that has any
// pays for telling them apart.
struct SplitMasks {
  uint64_t sep;  // delimiters, CRs and LFs: field ends
  uint64_t eol;  // CRs and LFs
  bool special;  // any quote, CR or comment character
};
// For the quote-aware chunk loops of both stages: with no CR, escape or
// comment character in the chunk (`rare` false), the quotes alone tell which
// delimiters and LFs are outside quotes.
struct QuoteMasks {
  uint64_t quote;
  uint64_t sep;  // delimiters and LFs
  uint64_t lf;
  bool rare;  // any CR, escape or comment character
};

// Bit i set when an odd number of bits [0, i] of x are: with x the quotes,
// the bytes inside quotes (the opening quote in, the closing one out).
inline uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bytes QuoteMasks::rare looks for: the escape unless it is the quote
// (which never escapes: a quote is taken as a quote first), the comment
// character when comments are on; a CR in their place otherwise.
char rare_escape(const Dialect& d) { return d.escape == static_cast<char>(kQuote) ? '\r' : d.escape; }
char rare_comment(const Dialect& d) {
  return d.comment && *d.comment != '\r' && *d.comment != '\n' ? *d.comment : '\r';
}

// No vectors: the byte-by-byte state machine and plain loops.
struct ScalarScanner {
  static constexpr bool kVector = false;
  ScalarScanner(const Dialect&) {}
  ScanMasks scan(const uint8_t*) const { return {}; }
  PlainMasks plain(const uint8_t*) const { return {}; }
  SplitMasks split(const uint8_t*) const { return {}; }
  uint64_t cr(const uint8_t*) const { return 0; }
  uint64_t quote(const uint8_t*) const { return 0; }
  uint64_t comment(const uint8_t*) const { return 0; }
  QuoteMasks quoted(const uint8_t*) const { return {}; }
  static uint64_t inside(uint64_t x) { return prefix_xor(x); }
};

// The comment character the scanners look for: a quote (which they look for
// anyway) when there is none to find.
char scanned_comment(const Dialect& d) {
  return d.comment && *d.comment != '\r' && *d.comment != '\n' ? *d.comment : '"';
}

#if defined(__SSE2__)
class Sse2Scanner {
 public:
  static constexpr bool kVector = true;
  explicit Sse2Scanner(const Dialect& d)
      : quote_(_mm_set1_epi8(static_cast<char>(kQuote))),
        delimiter_(_mm_set1_epi8(d.delimiter)),
        cr_(_mm_set1_epi8('\r')),
        lf_(_mm_set1_epi8('\n')),
        escape_(_mm_set1_epi8(d.escape)),
        comment_(_mm_set1_epi8(scanned_comment(d))),
        rare_escape_(_mm_set1_epi8(rare_escape(d))),
        rare_comment_(_mm_set1_epi8(rare_comment(d))) {}

  QuoteMasks quoted(const uint8_t* p) const {
    QuoteMasks m{0, 0, 0, false};
    __m128i rare = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i lf = _mm_cmpeq_epi8(v, lf_);
      m.quote |= bits(_mm_cmpeq_epi8(v, quote_), k);
      m.sep |= bits(_mm_or_si128(lf, _mm_cmpeq_epi8(v, delimiter_)), k);
      m.lf |= bits(lf, k);
      rare = _mm_or_si128(rare, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr_), _mm_cmpeq_epi8(v, rare_escape_)),
                                             _mm_cmpeq_epi8(v, rare_comment_)));
    }
    m.rare = _mm_movemask_epi8(rare) != 0;
    return m;
  }
  static uint64_t inside(uint64_t x) { return prefix_xor(x); }

  ScanMasks scan(const uint8_t* p) const {
    ScanMasks m{0, 0, 0, 0, 0, 0};
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i lf = _mm_cmpeq_epi8(v, lf_);
      m.quote |= bits(_mm_cmpeq_epi8(v, quote_), k);
      m.delimiter |= bits(_mm_cmpeq_epi8(v, delimiter_), k);
      m.eol |= bits(_mm_or_si128(lf, _mm_cmpeq_epi8(v, cr_)), k);
      m.lf |= bits(lf, k);
      m.escape |= bits(_mm_cmpeq_epi8(v, escape_), k);
      m.comment |= bits(_mm_cmpeq_epi8(v, comment_), k);
    }
    return m;
  }

  PlainMasks plain(const uint8_t* p) const {
    PlainMasks m{0, false};
    __m128i special = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      m.lf |= bits(_mm_cmpeq_epi8(v, lf_), k);
      special = _mm_or_si128(special, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote_), _mm_cmpeq_epi8(v, cr_)),
                                                   _mm_cmpeq_epi8(v, comment_)));
    }
    m.special = _mm_movemask_epi8(special) != 0;
    return m;
  }
  // Without the popcnt instruction (a call into the runtime otherwise).
  static int count(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555;
    x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
    return static_cast<int>((x * 0x0101010101010101) >> 56);
  }

  SplitMasks split(const uint8_t* p) const {
    SplitMasks m{0, 0, false};
    __m128i special = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i cr = _mm_cmpeq_epi8(v, cr_);
      const __m128i eol = _mm_or_si128(_mm_cmpeq_epi8(v, lf_), cr);
      m.sep |= bits(_mm_or_si128(eol, _mm_cmpeq_epi8(v, delimiter_)), k);
      m.eol |= bits(eol, k);
      special =
          _mm_or_si128(special, _mm_or_si128(_mm_or_si128(cr, _mm_cmpeq_epi8(v, quote_)), _mm_cmpeq_epi8(v, comment_)));
    }
    m.special = _mm_movemask_epi8(special) != 0;
    return m;
  }
  uint64_t cr(const uint8_t* p) const { return equal(p, cr_); }
  uint64_t quote(const uint8_t* p) const { return equal(p, quote_); }
  uint64_t comment(const uint8_t* p) const { return equal(p, comment_); }

 private:
  static uint64_t equal(const uint8_t* p, __m128i c) {
    uint64_t m = 0;
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k)
      m |= bits(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)), c), k);
    return m;
  }
  static uint64_t bits(__m128i v, int k) {
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << (16 * k);
  }
  __m128i quote_, delimiter_, cr_, lf_, escape_, comment_, rare_escape_, rare_comment_;
};

#define PLANK_AVX2 __attribute__((target("avx2,popcnt,bmi,bmi2,pclmul")))
class Avx2Scanner {
 public:
  static constexpr bool kVector = true;
  PLANK_AVX2 explicit Avx2Scanner(const Dialect& d)
      : quote_(_mm256_set1_epi8(static_cast<char>(kQuote))),
        delimiter_(_mm256_set1_epi8(d.delimiter)),
        cr_(_mm256_set1_epi8('\r')),
        lf_(_mm256_set1_epi8('\n')),
        escape_(_mm256_set1_epi8(d.escape)),
        comment_(_mm256_set1_epi8(scanned_comment(d))),
        rare_escape_(_mm256_set1_epi8(rare_escape(d))),
        rare_comment_(_mm256_set1_epi8(rare_comment(d))) {}

  PLANK_AVX2 QuoteMasks quoted(const uint8_t* p) const {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i lf0 = _mm256_cmpeq_epi8(v0, lf_);
    const __m256i lf1 = _mm256_cmpeq_epi8(v1, lf_);
    const __m256i rare = _mm256_or_si256(rare_of(v0), rare_of(v1));
    return {bits(_mm256_cmpeq_epi8(v0, quote_), 0) | bits(_mm256_cmpeq_epi8(v1, quote_), 1),
            bits(_mm256_or_si256(lf0, _mm256_cmpeq_epi8(v0, delimiter_)), 0) |
                bits(_mm256_or_si256(lf1, _mm256_cmpeq_epi8(v1, delimiter_)), 1),
            bits(lf0, 0) | bits(lf1, 1), !_mm256_testz_si256(rare, rare)};
  }
  // prefix_xor() in one carry-less multiply.
  PLANK_AVX2 static uint64_t inside(uint64_t x) {
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
  }

  PLANK_AVX2 ScanMasks scan(const uint8_t* p) const {
    ScanMasks m{0, 0, 0, 0, 0, 0};
#pragma GCC unroll 2
    for (int k = 0; k < 2; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
      const __m256i lf = _mm256_cmpeq_epi8(v, lf_);
      m.quote |= bits(_mm256_cmpeq_epi8(v, quote_), k);
      m.delimiter |= bits(_mm256_cmpeq_epi8(v, delimiter_), k);
      m.eol |= bits(_mm256_or_si256(lf, _mm256_cmpeq_epi8(v, cr_)), k);
      m.lf |= bits(lf, k);
      m.escape |= bits(_mm256_cmpeq_epi8(v, escape_), k);
      m.comment |= bits(_mm256_cmpeq_epi8(v, comment_), k);
    }
    return m;
  }

  PLANK_AVX2 PlainMasks plain(const uint8_t* p) const {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i any = _mm256_or_si256(special(v0), special(v1));
    return {bits(_mm256_cmpeq_epi8(v0, lf_), 0) | bits(_mm256_cmpeq_epi8(v1, lf_), 1), !_mm256_testz_si256(any, any)};
  }
  PLANK_AVX2 static int count(uint64_t x) { return __builtin_popcountll(x); }

 private:
  PLANK_AVX2 __m256i rare_of(__m256i v) const {
    return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, cr_), _mm256_cmpeq_epi8(v, rare_escape_)),
                           _mm256_cmpeq_epi8(v, rare_comment_));
  }
  // Quotes, CRs and comment characters.
  PLANK_AVX2 __m256i special(__m256i v) const {
    return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote_), _mm256_cmpeq_epi8(v, cr_)),
                           _mm256_cmpeq_epi8(v, comment_));
  }

 public:
  PLANK_AVX2 SplitMasks split(const uint8_t* p) const {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i eol0 = _mm256_or_si256(_mm256_cmpeq_epi8(v0, lf_), _mm256_cmpeq_epi8(v0, cr_));
    const __m256i eol1 = _mm256_or_si256(_mm256_cmpeq_epi8(v1, lf_), _mm256_cmpeq_epi8(v1, cr_));
    const __m256i any = _mm256_or_si256(special(v0), special(v1));
    return {bits(_mm256_or_si256(eol0, _mm256_cmpeq_epi8(v0, delimiter_)), 0) |
                bits(_mm256_or_si256(eol1, _mm256_cmpeq_epi8(v1, delimiter_)), 1),
            bits(eol0, 0) | bits(eol1, 1), !_mm256_testz_si256(any, any)};
  }
  PLANK_AVX2 uint64_t cr(const uint8_t* p) const { return equal(p, cr_); }
  PLANK_AVX2 uint64_t quote(const uint8_t* p) const { return equal(p, quote_); }
  PLANK_AVX2 uint64_t comment(const uint8_t* p) const { return equal(p, comment_); }

 private:
  PLANK_AVX2 static uint64_t equal(const uint8_t* p, __m256i c) {
    return bits(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), c), 0) |
           bits(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), c), 1);
  }
  PLANK_AVX2 static uint64_t bits(__m256i v, int k) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(v))) << (32 * k);
  }
  __m256i quote_, delimiter_, cr_, lf_, escape_, comment_, rare_escape_, rare_comment_;
};
#endif

// Whether the vector loops can follow the dialect: they take a delimiter for
// a plain byte inside quotes and never for a line end or a quote, and an
// escape for something other than a line end. Anything else is read byte by
// byte (no such dialect is worth speed).
bool plain_dialect(const Dialect& d) {
  const auto c = [](char x) { return static_cast<uint8_t>(x); };
  return c(d.delimiter) != kQuote && !line_end(c(d.delimiter)) && !line_end(c(d.escape));
}

// The comment byte as the masks see it: none when comments are off or the
// comment character is a line end (line ends are skipped before a comment
// could start).
bool comments_on(const Dialect& d) { return d.comment && !line_end(static_cast<uint8_t>(*d.comment)); }

}  // namespace

namespace detail {

bool force_kernel(Kernel kernel) {
#if !defined(__SSE2__)
  if (kernel == Kernel::Sse2 || kernel == Kernel::Avx2) return false;
#endif
  if (kernel == Kernel::Avx2 && !has_avx2()) return false;
  forced_kernel.store(kernel, std::memory_order_relaxed);
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------------- Block

void Block::clear() {
  size_ = 0;
  start_ = {};
  records_.clear();
  if (capacity_ > kKeptCapacity) {
    data_.reset();
    capacity_ = 0;
  }
}

void Block::grow(size_t n) {
  const size_t cap = std::max({capacity_ * 2, size_ + n, size_t{64} << 10});
  auto data = std::make_unique_for_overwrite<uint8_t[]>(cap + kSlack);
  if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
  // Defined bytes for scanners that read past the data.
  std::memset(data.get() + cap, 0, kSlack);
  data_ = std::move(data);
  capacity_ = cap;
}

void Block::append(const uint8_t* bytes, size_t n) {
  if (capacity_ - size_ < n) grow(n);
  if (n != 0) std::memcpy(data_.get() + size_, bytes, n);
  size_ += n;
}

// ------------------------------------------------------------ read_block scan

// The reader's scan follows the tokenizer's states only as far as record
// ends depend on them, and counts lines (LF bytes), records and comment lines
// on the way. The vector scan works on 64-byte chunks: within plain unquoted
// text it counts record starts and line ends from the masks at once and stops
// only at a quote opening a field or a comment line; quoted text is crossed
// from one quote or escape to the next.
struct CsvReader::BlockScan {
  enum State : uint8_t { kRecordStart, kComment, kFieldStart, kUnquoted, kQuoted, kEscape, kQuoteInQuoted };
  enum Stop { kConsumed, kCut, kLong };

  State state = kRecordStart;
  uint64_t line = 0;
  uint64_t ordinal = 0;   // of the next record to start
  uint64_t comments = 0;  // comment lines seen
  // The latest record start.
  uint64_t record_byte = 0;
  uint64_t record_line = 0;
  uint64_t record_ordinal = 0;
  // A cut may come after a line end at `cut_from` or later once a record
  // started after `block_ordinal`.
  uint64_t cut_from = 0;
  uint64_t block_ordinal = 0;
  uint64_t max_record = 0;

  uint8_t delimiter = 0;
  uint8_t escape = 0;
  int comment = 0x100;  // out of a byte's range when off
  bool double_quote = false;

  bool in_record() const { return state != kRecordStart && state != kComment; }

  // Byte by byte, for any dialect; `at` is the input offset of p[0]. Returns
  // the bytes consumed and why it stopped.
  size_t bytes(const uint8_t* p, size_t n, uint64_t at, Stop& stop) {
    for (size_t k = 0; k < n; ++k) {
      const uint8_t b = p[k];
      const uint64_t x = at + k;
    again:
      switch (state) {
        case kRecordStart:
          if (line_end(b)) {
            line += b == '\n';
            if (x + 1 >= cut_from && ordinal > block_ordinal) {
              stop = kCut;
              return k + 1;
            }
            continue;
          }
          if (b == comment) {
            ++comments;
            state = kComment;
            continue;
          }
          record_byte = x;
          record_line = line;
          record_ordinal = ordinal++;
          [[fallthrough]];
        case kFieldStart:
          if (b == kQuote) {
            state = kQuoted;
            break;
          }
          state = kUnquoted;
          [[fallthrough]];
        case kUnquoted:
          if (b == delimiter) {
            line += b == '\n';
            state = kFieldStart;
            break;
          }
          if (line_end(b)) {
            state = kRecordStart;
            goto again;
          }
          break;
        case kComment:
          if (line_end(b)) {
            state = kRecordStart;
            goto again;
          }
          continue;
        case kQuoted:
          if (b == kQuote) {
            state = double_quote ? kQuoteInQuoted : kUnquoted;
            break;
          }
          line += b == '\n';
          if (b == escape) state = kEscape;
          break;
        case kEscape:
          line += b == '\n';
          state = kQuoted;
          break;
        case kQuoteInQuoted:
          if (b == kQuote) {
            state = kQuoted;
            break;
          }
          state = kUnquoted;
          goto again;
      }
      // b belongs to the open record.
      if (x - record_byte >= max_record) {
        stop = kLong;
        return k;
      }
    }
    stop = kConsumed;
    return n;
  }

  // One chunk of a plain dialect by its masks (bits beyond `n` clear).
  // REQUIRES: no record can grow beyond max_record within the chunk.
  template <typename Scanner>
  [[gnu::always_inline]] inline size_t chunk(const ScanMasks& m, size_t n, uint64_t at, Stop& stop) {
    size_t i = 0;
    while (i < n) {
      const uint64_t from = ~uint64_t{0} << i;
      switch (state) {
        case kRecordStart:
        case kFieldStart:
        case kUnquoted: {
          // Bit j of after_eol: byte j starts a record or an empty or
          // comment line; of after_sep: byte j starts a field.
          const uint64_t bit = uint64_t{1} << i;
          const uint64_t after_eol = ((m.eol << 1) & ~bit) | (state == kRecordStart ? bit : 0);
          const uint64_t after_sep = (((m.delimiter | m.eol) << 1) & ~bit) | (state != kUnquoted ? bit : 0);
          const uint64_t stops = ((m.quote & after_sep) | (m.comment & after_eol)) & from;
          size_t end = stops != 0 ? static_cast<size_t>(std::countr_zero(stops)) : n;
          uint64_t region = from & below(end);
          uint64_t starts = after_eol & ~m.eol & region;
          bool cut = false;
          if (at + n >= cut_from) {
            // A line end at index e makes a cut at at + e + 1.
            const uint64_t first = cut_from > at + 1 ? cut_from - at - 1 : 0;
            uint64_t cuts = m.eol & region & (first >= 64 ? 0 : ~uint64_t{0} << first);
            if (ordinal == block_ordinal) cuts &= starts != 0 ? ~uint64_t{0} << std::countr_zero(starts) : 0;
            if (cuts != 0) {
              end = static_cast<size_t>(std::countr_zero(cuts)) + 1;
              region = from & below(end);
              starts &= region;
              cut = true;
            }
          }
          if (starts != 0) {
            const int count = Scanner::count(starts);
            const int last = 63 - std::countl_zero(starts);
            record_byte = at + static_cast<uint64_t>(last);
            record_line =
                line + static_cast<uint64_t>(Scanner::count(m.lf & region & below(static_cast<size_t>(last))));
            record_ordinal = ordinal + static_cast<uint64_t>(count) - 1;
            ordinal += static_cast<uint64_t>(count);
          }
          line += static_cast<uint64_t>(Scanner::count(m.lf & region));
          if (end > i) {
            const uint64_t lastbit = uint64_t{1} << (end - 1);
            state = (m.eol & lastbit) != 0 ? kRecordStart : (m.delimiter & lastbit) != 0 ? kFieldStart : kUnquoted;
          }
          if (cut) {
            stop = kCut;
            return end;
          }
          i = end;
          if (i >= n) break;
          const uint64_t sbit = uint64_t{1} << i;
          if ((m.comment & after_eol & sbit) != 0) {
            ++comments;
            state = kComment;
          } else {
            // A quote opening a field, perhaps the record's first.
            if ((after_eol & sbit) != 0) {
              record_byte = at + i;
              record_line = line;
              record_ordinal = ordinal++;
            }
            state = kQuoted;
          }
          ++i;
          break;
        }
        case kComment: {
          const uint64_t ends = m.eol & from;
          if (ends == 0) {
            i = n;
            break;
          }
          i = static_cast<size_t>(std::countr_zero(ends));
          state = kRecordStart;
          break;
        }
        case kQuoted: {
          const uint64_t special = (m.quote | m.escape) & from;
          const size_t j = special != 0 ? static_cast<size_t>(std::countr_zero(special)) : n;
          line += static_cast<uint64_t>(Scanner::count(m.lf & from & below(j)));
          if (special == 0) {
            i = n;
            break;
          }
          state = (m.quote >> j & 1) != 0 ? (double_quote ? kQuoteInQuoted : kUnquoted) : kEscape;
          i = j + 1;
          break;
        }
        case kEscape:
          line += m.lf >> i & 1;
          state = kQuoted;
          ++i;
          break;
        case kQuoteInQuoted:
          if ((m.quote >> i & 1) != 0) {
            state = kQuoted;
            ++i;
          } else {
            state = kUnquoted;
          }
          break;
      }
    }
    stop = kConsumed;
    return n;
  }

  // One chunk with quotes but no CR, escape or comment character, all at
  // once: the quotes' running parity tells the bytes inside quotes, and the
  // delimiters and LFs outside them are the fields' and records' ends.
  // False, with nothing changed, when a quote does not open a field where
  // the parity says it does (a quote inside unquoted text), or in a state
  // these masks do not follow. Otherwise as chunk().
  template <typename Scanner>
  [[gnu::always_inline]] inline bool quoted_chunk(const QuoteMasks& m, size_t n, uint64_t at, Stop& stop,
                                                  size_t& done) {
    if (state == kComment || state == kEscape) return false;
    const uint64_t inside_in = state == kQuoted;
    const uint64_t eol_in = state == kRecordStart;
    const uint64_t sep_in = state == kRecordStart || state == kFieldStart;
    const uint64_t quote_in = state == kQuoteInQuoted;
    const uint64_t inside = Scanner::inside(m.quote) ^ (0 - inside_in);
    const uint64_t opening = m.quote & ~(inside << 1 | inside_in);
    const uint64_t eols = m.lf & ~inside;
    const uint64_t seps = m.sep & ~inside;
    const uint64_t after_eol = eols << 1 | eol_in;
    // An opening quote starts a field or, with double quotes, follows the
    // closing one.
    const uint64_t reopen = double_quote ? m.quote << 1 | quote_in : 0;
    if ((opening & ~(seps << 1 | sep_in) & ~reopen) != 0) return false;
    size_t end = n;
    uint64_t region = below(n);
    uint64_t starts = after_eol & ~m.lf & region;
    bool cut = false;
    if (at + n >= cut_from) {
      const uint64_t first = cut_from > at + 1 ? cut_from - at - 1 : 0;
      uint64_t cuts = eols & (first >= 64 ? 0 : ~uint64_t{0} << first);
      if (ordinal == block_ordinal) cuts &= starts != 0 ? ~uint64_t{0} << std::countr_zero(starts) : 0;
      if (cuts != 0) {
        end = static_cast<size_t>(std::countr_zero(cuts)) + 1;
        region = below(end);
        starts &= region;
        cut = true;
      }
    }
    if (starts != 0) {
      const int count = Scanner::count(starts);
      const int last = 63 - std::countl_zero(starts);
      record_byte = at + static_cast<uint64_t>(last);
      record_line = line + static_cast<uint64_t>(Scanner::count(m.lf & below(static_cast<size_t>(last))));
      record_ordinal = ordinal + static_cast<uint64_t>(count) - 1;
      ordinal += static_cast<uint64_t>(count);
    }
    line += static_cast<uint64_t>(Scanner::count(m.lf & region));
    const uint64_t bit = uint64_t{1} << (end - 1);
    state = (inside & bit) != 0    ? kQuoted
            : (m.quote & bit) != 0 ? (double_quote ? kQuoteInQuoted : kUnquoted)
            : (eols & bit) != 0    ? kRecordStart
            : (seps & bit) != 0    ? kFieldStart
                                   : kUnquoted;
    stop = cut ? kCut : kConsumed;
    done = end;
    return true;
  }

  // Whole chunks as quoted_chunk() takes them, from p[k] on, while no cut or
  // record limit can come within them, with the state in bits. Returns where
  // it stopped, a chunk boundary (the chunk there is not one it takes).
  // REQUIRES: state is not kComment or kEscape; max_record >= 2 * kChunk.
  template <typename Scanner>
  [[gnu::always_inline]] inline size_t quoted_run(const Scanner& scanner, const uint8_t* p, size_t n, size_t k,
                                                  uint64_t at) {
    const size_t limit = cut_from > at ? static_cast<size_t>(std::min<uint64_t>(n, cut_from - at - 1)) : 0;
    if (k + kChunk > limit) return k;
    const size_t from = k;
    uint64_t inside_in = state == kQuoted;
    uint64_t eol_in = state == kRecordStart;
    uint64_t sep_in = state == kRecordStart || state == kFieldStart;
    uint64_t quote_in = state == kQuoteInQuoted;
    const uint64_t dq = double_quote ? ~uint64_t{0} : 0;
    uint64_t lines = line;
    uint64_t next = ordinal;
    // The input offset of the last chunk to take: it ends before the cut
    // may come, and the open record, which starts at or after `from`,
    // cannot pass max_record within it.
    const auto last_for = [&](uint64_t from) { return std::min<uint64_t>(at + limit, from + max_record) - kChunk; };
    uint64_t last = last_for(in_record() ? record_byte : at + k);
    // The latest chunk where records started: its offset, starts, LFs and
    // the lines before it.
    size_t last_k = 0;
    uint64_t last_starts = 0;
    uint64_t last_lf = 0;
    uint64_t last_lines = 0;
    while (at + k <= last) {
      const QuoteMasks m = scanner.quoted(p + k);
      if (m.rare) break;
      const uint64_t inside = Scanner::inside(m.quote) ^ (0 - inside_in);
      const uint64_t opening = m.quote & ~(inside << 1 | inside_in);
      const uint64_t seps = m.sep & ~inside;
      const uint64_t eols = m.lf & ~inside;
      if ((opening & ~(seps << 1 | sep_in) & ~((m.quote << 1 | quote_in) & dq)) != 0) break;
      const uint64_t starts = (eols << 1 | eol_in) & ~m.lf;
      if (starts != 0) {
        next += static_cast<uint64_t>(Scanner::count(starts));
        last_k = k;
        last_starts = starts;
        last_lf = m.lf;
        last_lines = lines;
        last = last_for(at + k);
      }
      lines += static_cast<uint64_t>(Scanner::count(m.lf));
      inside_in = inside >> 63;
      quote_in = (m.quote & ~inside) >> 63;
      sep_in = seps >> 63;
      eol_in = eols >> 63;
      k += kChunk;
    }
    if (k == from) return k;
    if (last_starts != 0) {
      const int i = 63 - std::countl_zero(last_starts);
      record_byte = at + last_k + static_cast<uint64_t>(i);
      record_line = last_lines + static_cast<uint64_t>(Scanner::count(last_lf & below(static_cast<size_t>(i))));
      record_ordinal = next - 1;
    }
    line = lines;
    ordinal = next;
    state = inside_in != 0  ? kQuoted
            : quote_in != 0 ? (double_quote ? kQuoteInQuoted : kUnquoted)
            : eol_in != 0   ? kRecordStart
            : sep_in != 0   ? kFieldStart
                            : kUnquoted;
    return k;
  }

  // quoted_run() out of line, so that plain()'s loop keeps its registers.
#if defined(__SSE2__)
  [[gnu::noinline]] size_t quoted_run_of(const Sse2Scanner& scanner, const uint8_t* p, size_t n, size_t k,
                                         uint64_t at) {
    return quoted_run(scanner, p, n, k, at);
  }
  [[gnu::noinline]] PLANK_AVX2 size_t quoted_run_of(const Avx2Scanner& scanner, const uint8_t* p, size_t n, size_t k,
                                                    uint64_t at) {
    return quoted_run(scanner, p, n, k, at);
  }
#endif

  // Whole chunks of quote-free text from p[k] on, while no cut or record
  // limit can come within them: only line ends count there, by the LF mask
  // alone (no CR, quote or comment character in such a chunk). Returns where
  // it stopped, a chunk boundary; the state is as chunk() leaves it.
  // REQUIRES: state is kRecordStart, kFieldStart or kUnquoted;
  // max_record >= 2 * kChunk.
  template <typename Scanner>
  [[gnu::always_inline]] inline size_t plain(const Scanner& scanner, const uint8_t* p, size_t n, size_t k,
                                             uint64_t at) {
    // Chunks that end before the first byte a cut may follow.
    const size_t limit = cut_from > at ? static_cast<size_t>(std::min<uint64_t>(n, cut_from - at - 1)) : 0;
    if (k + kChunk > limit) return k;
    const size_t from = k;
    uint64_t after_lf = state == kRecordStart;
    uint64_t lines = line;
    uint64_t next = ordinal;
    // The latest chunk with an LF and its LF mask; before the first, the
    // open record's start (no LF), or a chunk ending in an LF just before
    // p[k] (at a record start). A record open after the loop starts after
    // that chunk's last LF, and has grown by no more than from its start.
    uint64_t lf_at = after_lf != 0 ? at + k - kChunk : record_byte;
    uint64_t lf_last = after_lf << 63;
    do {
      const PlainMasks m = scanner.plain(p + k);
      if (m.special) break;
      // The open record may pass the limit within the chunk.
      if (at + k + kChunk - lf_at > max_record) break;
      const uint64_t starts = ~m.lf & (m.lf << 1 | after_lf);
      lines += static_cast<uint64_t>(Scanner::count(m.lf));
      next += static_cast<uint64_t>(Scanner::count(starts));
      if (m.lf != 0) {
        lf_at = at + k;
        lf_last = m.lf;
      }
      after_lf = m.lf >> 63;
      k += kChunk;
    } while (k + kChunk <= limit);
    if (k == from) return k;
    const bool began = next != ordinal;
    line = lines;
    ordinal = next;
    if (after_lf != 0) {
      state = kRecordStart;
    } else {
      // The open record began in the loop if any did: no LF since.
      if (began) {
        record_byte = lf_at + kChunk - static_cast<uint64_t>(std::countl_zero(lf_last));
        record_line = lines;
        record_ordinal = next - 1;
      }
      state = p[k - 1] == delimiter ? kFieldStart : kUnquoted;
    }
    return k;
  }

  // REQUIRES: p[0, n + 64) readable.
  template <typename Scanner>
  [[gnu::always_inline]] inline size_t run(const Scanner& scanner, bool comments_on, const uint8_t* p, size_t n,
                                           uint64_t at, Stop& stop) {
    size_t k = 0;
    // Quote-free text goes by plain() and chunk() until a chunk with quotes,
    // then by quoted_run() and quoted_chunk() until a chunk without.
    bool quote_free = true;
    while (k < n) {
      if (max_record >= 2 * kChunk && state != kComment && state != kEscape) {
        k = quote_free && state <= kUnquoted ? plain(scanner, p, n, k, at) : quoted_run_of(scanner, p, n, k, at);
        if (k == n) break;
      }
      const size_t len = std::min(kChunk, n - k);
      size_t done;
      if (max_record < 2 * kChunk || (in_record() && at + k + kChunk - record_byte > max_record)) {
        // Near the record limit: every byte counts.
        done = bytes(p + k, len, at + k, stop);
      } else if (QuoteMasks q = quote_free ? QuoteMasks{0, 0, 0, true} : scanner.quoted(p + k);
                 !q.rare && (q.quote &= below(len), q.sep &= below(len), q.lf &= below(len),
                             quoted_chunk<Scanner>(q, len, at + k, stop, done))) {
        quote_free = q.quote == 0;
      } else {
        ScanMasks m = scanner.scan(p + k);
        const uint64_t valid = below(len);
        m.quote &= valid;
        m.delimiter &= valid;
        m.eol &= valid;
        m.lf &= valid;
        m.escape &= valid;
        m.comment &= comments_on ? valid : 0;
        done = chunk<Scanner>(m, len, at + k, stop);
        quote_free = m.quote == 0;
      }
      k += done;
      if (stop != kConsumed) return k;
    }
    stop = kConsumed;
    return n;
  }

  size_t run_scalar(const uint8_t* p, size_t n, uint64_t at, Stop& stop) { return bytes(p, n, at, stop); }
#if defined(__SSE2__)
  size_t run_sse2(const Dialect& d, const uint8_t* p, size_t n, uint64_t at, Stop& stop) {
    return run(Sse2Scanner(d), comments_on(d), p, n, at, stop);
  }
  PLANK_AVX2 size_t run_avx2(const Dialect& d, const uint8_t* p, size_t n, uint64_t at, Stop& stop) {
    return run(Avx2Scanner(d), comments_on(d), p, n, at, stop);
  }
#endif
};

CsvReader::Cut CsvReader::fill_block(Block& into, uint64_t cut_from, size_t max_record, BlockScan& scan) {
  scan.cut_from = cut_from;
  scan.max_record = max_record;
  const detail::Kernel kernel = plain_dialect(dialect_) ? active_kernel() : detail::Kernel::Scalar;
  // Room for the target and one read beyond it, so that the block does not
  // grow (and copy itself) on the way.
  const uint64_t span = cut_from > into.start_.byte ? cut_from - into.start_.byte : 0;
  const size_t room = static_cast<size_t>(std::min<uint64_t>(span, Block::kKeptCapacity / 2)) + buffer_size_;
  if (into.capacity_ - into.size_ < room) into.grow(room);
  // The most one step brings: a read, or the read buffer's bytes.
  const size_t piece = std::max<size_t>(buffer_size_, 3);
  for (;;) {
    // The input is read straight into the block. Only what the read buffer
    // holds is copied: the first bytes (read there to see a byte order
    // mark) and what the previous block's last read brought beyond its cut.
    if (pos_ == len_ && !started_ && !refill()) return read_errno_ != 0 ? Cut::Error : Cut::End;
    if (into.capacity_ - into.size_ < piece) into.grow(piece);
    uint8_t* const p = into.data_.get() + into.size_;
    const uint64_t at = into.start_.byte + into.size_;
    size_t n;
    if (pos_ < len_) {
      n = len_ - pos_;
      std::memcpy(p, buffer_.get() + pos_, n);
    } else {
      if (at_end_) return read_errno_ != 0 ? Cut::Error : Cut::End;
      // Near the cut, a short read: what it brings beyond the cut is copied
      // back to the read buffer for the next block.
      const uint64_t to_cut = cut_from > at ? cut_from - at : 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_size_, to_cut + kReadPastCut));
      const ssize_t got = read_some(p, want);
      if (got <= 0) {
        if (got < 0) read_errno_ = errno;
        at_end_ = true;
        return read_errno_ != 0 ? Cut::Error : Cut::End;
      }
      n = static_cast<size_t>(got);
    }
    // The bytes now belong to the block: the read buffer is empty.
    buffer_offset_ = at + n;
    pos_ = len_ = 0;
    // Defined bytes for the vector loads past the data.
    std::memset(p + n, 0, Block::kSlack);
    BlockScan::Stop stop = BlockScan::kConsumed;
    size_t done;
    switch (kernel) {
#if defined(__SSE2__)
      case detail::Kernel::Avx2: done = scan.run_avx2(dialect_, p, n, at, stop); break;
      case detail::Kernel::Sse2: done = scan.run_sse2(dialect_, p, n, at, stop); break;
#endif
      default: done = scan.run_scalar(p, n, at, stop); break;
    }
    into.size_ += done;
    if (done < n) {
      std::memcpy(buffer_.get(), p + done, n - done);
      buffer_offset_ = at + done;
      len_ = n - done;
    }
    if (stop == BlockScan::kCut) return Cut::Block;
    if (stop == BlockScan::kLong) return Cut::Long;
  }
}

std::expected<bool, ReadError> CsvReader::read_block(Block& into, size_t target, size_t max_record) {
  into.clear();
  if (long_record_next_) {
    long_record_next_ = false;
    return read_long_record(into);
  }
  // A record no longer than keep_field has no field to summarise: beyond
  // that it is the tokenizer's.
  const uint64_t record_limit = std::min<uint64_t>(max_record, limits_.keep_field);
  for (bool header = dialect_.header && ordinal_ == 0;; header = false) {
    into.size_ = 0;
    // The first read tells a byte order mark from data; later ones go
    // straight into the block.
    if ((!started_ || at_end_) && pos_ == len_ && !refill()) {
      if (read_errno_ != 0) return std::unexpected(ReadError::io(std::exchange(read_errno_, 0)));
      return false;
    }
    into.start_ = Position{buffer_offset_ + pos_, line_, ordinal_};
    BlockScan scan;
    scan.line = line_;
    scan.ordinal = ordinal_;
    scan.block_ordinal = ordinal_;
    scan.delimiter = static_cast<uint8_t>(dialect_.delimiter);
    scan.escape = static_cast<uint8_t>(dialect_.escape);
    scan.comment = dialect_.comment ? static_cast<uint8_t>(*dialect_.comment) : 0x100;
    scan.double_quote = dialect_.double_quote;
    // The header alone: cut at its end.
    const uint64_t cut_from = header ? 0 : into.start_.byte + std::max<size_t>(target, 1);
    const Cut cut = fill_block(into, cut_from, record_limit, scan);
    line_ = scan.line;
    ordinal_ = scan.ordinal;
    comment_lines_ += scan.comments;
    // The bytes of the record in progress.
    const size_t open = scan.in_record() ? static_cast<size_t>(scan.record_byte - into.start_.byte) : into.size_;
    switch (cut) {
      case Cut::Block:
        if (header) continue;
        return true;
      case Cut::End:
        if (scan.state == BlockScan::kQuoted || scan.state == BlockScan::kEscape) {
          into.size_ = header ? 0 : open;
          return std::unexpected(
              ReadError::unterminated_quote(Position{scan.record_byte, scan.record_line, scan.record_ordinal}));
        }
        // Nothing but the header, or empty and comment lines.
        if (header || scan.ordinal == into.start_.record) into.size_ = 0;
        return into.size_ != 0;
      case Cut::Error:
        into.size_ = header ? 0 : open;
        return std::unexpected(ReadError::io(std::exchange(read_errno_, 0)));
      case Cut::Long: {
        // The tokenizer reads the record again from its start: its bytes so
        // far and the rest of the read buffer go before the file's next ones.
        std::vector<uint8_t> again;
        again.reserve(into.size_ - open + (len_ - pos_) + (pushback_.size() - pushback_pos_));
        again.insert(again.end(), into.data_.get() + open, into.data_.get() + into.size_);
        again.insert(again.end(), buffer_.get() + pos_, buffer_.get() + len_);
        again.insert(again.end(), pushback_.begin() + static_cast<ptrdiff_t>(pushback_pos_), pushback_.end());
        pushback_ = std::move(again);
        pushback_pos_ = 0;
        pos_ = len_ = 0;
        buffer_offset_ = scan.record_byte;
        line_ = scan.record_line;
        ordinal_ = scan.record_ordinal;
        if (!header && scan.record_ordinal > into.start_.record) {
          into.size_ = open;
          long_record_next_ = true;
          return true;
        }
        into.size_ = 0;
        return read_long_record(into);
      }
    }
  }
}

std::expected<bool, ReadError> CsvReader::read_long_record(Block& into) {
  into.start_ = Position{buffer_offset_ + pos_, line_, ordinal_};
  const Next next = tokenize(into.records_, 1, SIZE_MAX);
  if (failed(next)) [[unlikely]]
    return std::unexpected(error_of(next));
  return !into.records_.empty();
}

// ------------------------------------------------------------- FieldSplitter

namespace {

// An unquoted field in two 8-byte stores (the compiler makes three of the
// aggregate: the flag on its own).
inline void store_plain(FieldRef* to, const uint8_t* data, size_t size) {
  static_assert(sizeof(FieldRef) == 16 && offsetof(FieldRef, size) == 8 && offsetof(FieldRef, quoted) == 12);
  const uint64_t words[2] = {reinterpret_cast<uintptr_t>(data), size};
  std::memcpy(static_cast<void*>(to), words, sizeof words);
}

// A quoted field in place, likewise.
inline void store_quoted(FieldRef* to, const uint8_t* data, size_t size) {
  const uint64_t words[2] = {reinterpret_cast<uintptr_t>(data), size | uint64_t{1} << 32};
  std::memcpy(static_cast<void*>(to), words, sizeof words);
}

}  // namespace

struct FieldSplitter::Split {
  // The quoted field [f, e) unquoted into the splitter's buffer, `need` the
  // room that buffer must have. REQUIRES: f[0] opens the field's quotes,
  // and its other quotes are doubled ones and the closing one; no escape.
  [[gnu::noinline]] static FieldRef unquote(FieldSplitter& s, const uint8_t* f, const uint8_t* e, size_t need) {
    // No field of this batch is in the buffer when it grows (see fill()).
    if (s.unescaped_cap_ < need) s.grow_unescaped(need);
    uint8_t* const start = s.unescaped_.get() + s.unescaped_size_;
    uint8_t* o = start;
    const uint8_t* p = f + 1;
    for (;;) {
      const auto* q = static_cast<const uint8_t*>(std::memchr(p, kQuote, static_cast<size_t>(e - p)));
      if (q == nullptr) q = e;
      std::memcpy(o, p, static_cast<size_t>(q - p));
      o += q - p;
      if (q == e) break;
      if (q + 1 < e && q[1] == kQuote) {
        *o++ = kQuote;
        p = q + 2;
        continue;
      }
      // The closing quote: the rest is unquoted text.
      std::memcpy(o, q + 1, static_cast<size_t>(e - q - 1));
      o += e - q - 1;
      break;
    }
    s.unescaped_size_ += static_cast<size_t>(o - start);
    return FieldRef{start, static_cast<uint32_t>(o - start), true};
  }

  // The quoted-chunk loop of fill() (see there): from the field at `c`,
  // whole chunks while they are what it takes; leaves the open field in f0.
  struct QuotedRun {
    const uint8_t* c;   // the chunk
    const uint8_t* f0;  // the open field
    uint64_t ln;        // LFs before c
    FieldRef* out;
    Rec* rout;
    FieldRef* rec_out;  // the open record's first field
    uint64_t rb;        // its byte and line
    uint64_t rl;
  };
  template <typename Scanner>
  [[gnu::always_inline]] static inline void quoted_loop(FieldSplitter& s, const Scanner& scanner, QuotedRun& run,
                                                        const uint8_t* end, const uint8_t* fill_start, uint64_t bias,
                                                        bool record_start) {
    FieldRef* const fields = s.fields_.get();
    const uint8_t* c = run.c;
    const uint8_t* f0 = run.f0;
    uint64_t ln = run.ln;
    FieldRef* out = run.out;
    Rec* rout = run.rout;
    FieldRef* rec_out = run.rec_out;
    uint64_t rb = run.rb;
    uint64_t rl = run.rl;
    FieldRef* const out_limit = fields + (kBatchFields - kChunk);
    uint64_t inside_in = 0;  // c[-1] was inside quotes
    uint64_t quote_in = 0;   // ... was a closing quote
    uint64_t sep_in = 1;     // ... ended a field
    uint64_t eol_in = record_start;
    uint64_t doubled = 0;  // the open field has a doubled quote
    const uint64_t dq = s.dialect_.double_quote ? ~uint64_t{0} : 0;
    // A record within the batch is within the cap too.
    static_assert(kBatchFields <= kMaxKeptFields);
    while (c < end && out <= out_limit) {
      QuoteMasks m = scanner.quoted(c);
      if (m.rare) break;
      const size_t avail = static_cast<size_t>(end - c);
      if (avail < kChunk) {
        const uint64_t valid = below(avail);
        m.quote &= valid;
        m.sep &= valid;
        m.lf &= valid;
      }
      const uint64_t inside = Scanner::inside(m.quote) ^ (0 - inside_in);
      const uint64_t opening = m.quote & ~(inside << 1 | inside_in);
      const uint64_t seps = m.sep & ~inside;
      const uint64_t eols = m.lf & ~inside;
      // Opening quotes that do not start a field: doubled quotes, or a quote
      // in unquoted text (the labels handle those), like an empty line.
      uint64_t reopen = opening & ~(seps << 1 | sep_in);
      if ((reopen & ~((m.quote << 1 | quote_in) & dq)) != 0 || (eols & (eols << 1 | eol_in)) != 0) break;
      uint64_t ends = seps;
      while (ends != 0) {
        const unsigned i = static_cast<unsigned>(std::countr_zero(ends));
        ends &= ends - 1;
        const uint8_t* const at = c + i;
        if (*f0 != kQuote) {
          store_plain(out++, f0, static_cast<size_t>(at - f0));
        } else {
          const uint64_t mine = reopen & below(i);
          reopen ^= mine;
          if ((mine | doubled) == 0 && at[-1] == kQuote)
            store_quoted(out++, f0 + 1, static_cast<size_t>(at - f0 - 2));
          else
            *out++ = unquote(s, f0, at, static_cast<size_t>(end - fill_start));
        }
        doubled = 0;
        f0 = at + 1;
        if ((m.lf >> i & 1) == 0) continue;
        const uint32_t first = static_cast<uint32_t>(rec_out - fields);
        const uint32_t kept = static_cast<uint32_t>(out - rec_out);
        *rout++ = Rec{first, kept, kept, rb, rl};
        rec_out = out;
        rb = bias + reinterpret_cast<uintptr_t>(f0);
        rl = ln + static_cast<uint64_t>(Scanner::count(m.lf & below(i + 1)));
      }
      doubled |= reopen;
      ln += static_cast<uint64_t>(Scanner::count(m.lf));
      inside_in = inside >> 63;
      quote_in = (m.quote & ~inside) >> 63;
      sep_in = seps >> 63;
      eol_in = eols >> 63;
      c += std::min(avail, kChunk);
    }
    run = {c, f0, ln, out, rout, rec_out, rb, rl};
  }
  static void quoted_chunks(FieldSplitter&, const ScalarScanner&, QuotedRun&, const uint8_t*, const uint8_t*, uint64_t,
                            bool) {}
#if defined(__SSE2__)
  [[gnu::noinline]] static void quoted_chunks(FieldSplitter& s, const Sse2Scanner& scanner, QuotedRun& run,
                                              const uint8_t* end, const uint8_t* fill_start, uint64_t bias,
                                              bool record_start) {
    quoted_loop(s, scanner, run, end, fill_start, bias, record_start);
  }
  [[gnu::noinline]] PLANK_AVX2 static void quoted_chunks(FieldSplitter& s, const Avx2Scanner& scanner, QuotedRun& run,
                                                         const uint8_t* end, const uint8_t* fill_start, uint64_t bias,
                                                         bool record_start) {
    quoted_loop(s, scanner, run, end, fill_start, bias, record_start);
  }
#endif

  template <typename Scanner>
  [[gnu::always_inline]] static inline size_t fill(FieldSplitter& s, const Scanner& scanner);

  static size_t fill_scalar(FieldSplitter& s) { return fill(s, ScalarScanner(s.dialect_)); }
#if defined(__SSE2__)
  static size_t fill_sse2(FieldSplitter& s) { return fill(s, Sse2Scanner(s.dialect_)); }
  PLANK_AVX2 static size_t fill_avx2(FieldSplitter& s) { return fill(s, Avx2Scanner(s.dialect_)); }
#endif
};

FieldSplitter::FieldSplitter(const Dialect& dialect)
    : dialect_(dialect),
      plain_(plain_dialect(dialect)),
      fields_(std::make_unique_for_overwrite<FieldRef[]>(kFieldCapacity)),
      records_(std::make_unique_for_overwrite<Rec[]>(kBatchRecords)) {}

void FieldSplitter::reset(const Block& block) {
  const std::span<const uint8_t> bytes = block.bytes();
  data_ = bytes.data();
  end_ = bytes.data() + bytes.size();
  p_ = data_;
  base_ = block.start().byte;
  line_ = block.start().line;
  ordinal_ = block.start().record;
  nrecords_ = next_ = current_ = 0;
  unescaped_size_ = 0;
  if (unescaped_cap_ > kKeptUnescaped && bytes.size() <= kKeptUnescaped) {
    unescaped_.reset();
    unescaped_cap_ = 0;
  }
  kernel_ = static_cast<int>(active_kernel());
}

bool FieldSplitter::next_batch() {
  if (!fill()) return false;
  current_ = 0;
  next_ = 1;
  return true;
}

bool FieldSplitter::fill() {
  if (p_ == end_) return false;
  // A buffer too small for the rest of the block grows now, before any field
  // of this batch points into it.
  if (unescaped_cap_ != 0 && unescaped_cap_ < static_cast<size_t>(end_ - p_)) grow_unescaped(end_ - p_);
  unescaped_size_ = 0;
  switch (static_cast<detail::Kernel>(kernel_)) {
#if defined(__SSE2__)
    case detail::Kernel::Avx2: nrecords_ = Split::fill_avx2(*this); break;
    case detail::Kernel::Sse2: nrecords_ = Split::fill_sse2(*this); break;
#endif
    default: nrecords_ = Split::fill_scalar(*this); break;
  }
  return nrecords_ != 0;
}

void FieldSplitter::grow_unescaped(size_t n) {
  unescaped_ = std::make_unique_for_overwrite<uint8_t[]>(n);
  unescaped_cap_ = n;
}

// The tokenizer's states as labels (see CsvReader::tokenize), over a block
// that ends at a record boundary or at the end of the input, never inside
// quotes. Runs of plain unquoted fields go through the vector loop at
// `blocks`, which finds field ends by the chunk's masks.
template <typename Scanner>
[[gnu::always_inline]] inline size_t FieldSplitter::Split::fill(FieldSplitter& s, const Scanner& scanner) {
  constexpr bool kVector = Scanner::kVector;
  const uint8_t* p = s.p_;
  const uint8_t* const end = s.end_;
  const uint8_t* const data = s.data_;
  const uint8_t* const fill_start = p;
  FieldRef* const fields = s.fields_.get();
  Rec* const records = s.records_.get();
  const uint64_t base = s.base_;
  // A pointer into the block plus this is its input offset.
  const uint64_t bias = base - reinterpret_cast<uintptr_t>(data);
  uint64_t line = s.line_;
  const uint64_t ordinal = s.ordinal_;
  s.batch_ordinal_ = ordinal;
  const uint8_t delimiter = static_cast<uint8_t>(s.dialect_.delimiter);
  const uint8_t escape = static_cast<uint8_t>(s.dialect_.escape);
  const int comment = s.dialect_.comment ? static_cast<uint8_t>(*s.dialect_.comment) : 0x100;
  const bool double_quote = s.dialect_.double_quote;
  const bool lf_delimiter = delimiter == '\n';
  const bool vector_loop = kVector && s.plain_;
  const uint64_t comment_mask = comments_on(s.dialect_) ? ~uint64_t{0} : 0;
  size_t nf = 0;
  size_t nr = 0;
  // The open record: its first field, byte and line, and its fields.
  size_t rec_first = 0;
  uint64_t rec_byte = 0;
  uint64_t rec_line = 0;
  size_t count = 0;
  const uint8_t* field = p;
  const uint8_t* q;
  FieldRef f;
  // The labels read on to here before the quoted-chunk loop takes over again.
  const uint8_t* slow_until = p;

#define PLANK_EMIT(ptr, len, is_quoted)                                                                  \
  do {                                                                                                   \
    if (count < kMaxKeptFields) fields[nf++] = FieldRef{(ptr), static_cast<uint32_t>(len), (is_quoted)}; \
    ++count;                                                                                             \
  } while (false)
#define PLANK_END_RECORD()                                                                                       \
  do {                                                                                                           \
    records[nr++] =                                                                                              \
        Rec{static_cast<uint32_t>(rec_first), static_cast<uint32_t>(nf - rec_first), count, rec_byte, rec_line}; \
  } while (false)
#define PLANK_BEGIN_RECORD(at)                          \
  do {                                                  \
    rec_first = nf;                                     \
    rec_byte = base + static_cast<uint64_t>((at)-data); \
    rec_line = line;                                    \
    count = 0;                                          \
  } while (false)

record_start:
  if (p == end) goto done;
  while (line_end(*p)) {
    line += *p == '\n';
    if (++p == end) goto done;
  }
  if (*p == comment) {
    p = find3<kVector>(p + 1, end, '\r', '\n', '\n');
    goto record_start;
  }
  PLANK_BEGIN_RECORD(p);

field_start:
  if (p == end) {
    PLANK_EMIT(p, 0, false);
    PLANK_END_RECORD();
    goto done;
  }
  if (*p == kQuote) {
    if (vector_loop && p >= slow_until && count + kChunk <= kMaxKeptFields && nf + kChunk <= kBatchFields) goto qchunks;
    goto quoted;
  }
  if (vector_loop && count + kChunk <= kMaxKeptFields && nf + kChunk <= kBatchFields) goto blocks;
  field = p;

unquoted:
  __attribute__((unused));  // entered from the vector loop only
  q = find3<kVector>(p, end, delimiter, '\r', '\n');
  PLANK_EMIT(field, q - field, false);

field_end:
  // q is the byte after the field: a delimiter, a terminator or the end.
  if (q == end) {
    PLANK_END_RECORD();
    p = end;
    goto done;
  }
  if (*q == delimiter) {
    line += lf_delimiter;
    p = q + 1;
    goto field_start;
  }
  // The terminator is left for the next record's start to skip (and count).
  PLANK_END_RECORD();
  p = q;
  if (nf + kChunk > kBatchFields) goto done;
  goto record_start;

quoted : {
  // In place while the field's bytes lie back to back in the block; copied
  // to the unescaped buffer from the first escape or doubled quote on.
  const uint8_t* seg = ++p;
  bool copying = false;
  auto append = [&](const uint8_t* from, size_t n) {
    if (!copying) {
      copying = true;
      if (s.unescaped_cap_ < static_cast<size_t>(end - fill_start)) {
        // No field of this batch is in the buffer yet (see fill()).
        s.grow_unescaped(static_cast<size_t>(end - fill_start));
      }
    }
    if (n != 0) std::memcpy(s.unescaped_.get() + s.unescaped_size_, from, n);
    s.unescaped_size_ += n;
  };
  size_t unescaped_from = s.unescaped_size_;
  for (;;) {
    q = find3<kVector>(p, end, kQuote, escape, '\n');
    if (q == end) {
      // Not in a block from read_block(), which reports such a field.
      if (copying) {
        append(seg, static_cast<size_t>(end - seg));
        f = FieldRef{s.unescaped_.get() + unescaped_from, static_cast<uint32_t>(s.unescaped_size_ - unescaped_from),
                     true};
      } else {
        f = FieldRef{seg, static_cast<uint32_t>(end - seg), true};
      }
      break;
    }
    const uint8_t c = *q;
    if (c == kQuote) {
      if (double_quote && q + 1 < end && q[1] == kQuote) {
        if (!copying) unescaped_from = s.unescaped_size_;
        append(seg, static_cast<size_t>(q + 1 - seg));
        p = seg = q + 2;
        continue;
      }
      // The closing quote: the field goes on unquoted.
      const uint8_t* const r = find3<kVector>(q + 1, end, delimiter, '\r', '\n');
      if (!copying && r == q + 1) {
        f = FieldRef{seg, static_cast<uint32_t>(q - seg), true};
      } else {
        if (!copying) unescaped_from = s.unescaped_size_;
        append(seg, static_cast<size_t>(q - seg));
        append(q + 1, static_cast<size_t>(r - (q + 1)));
        f = FieldRef{s.unescaped_.get() + unescaped_from, static_cast<uint32_t>(s.unescaped_size_ - unescaped_from),
                     true};
      }
      q = r;
      break;
    }
    if (c == escape) {
      line += c == '\n';
      if (!copying) unescaped_from = s.unescaped_size_;
      append(seg, static_cast<size_t>(q - seg));
      if (q + 1 < end) {
        line += q[1] == '\n';
        append(q + 1, 1);
        p = seg = q + 2;
      } else {
        p = seg = end;
      }
      continue;
    }
    ++line;  // LF
    p = q + 1;
  }
  PLANK_EMIT(f.data, f.size, true);
  goto field_end;
}

qchunks:
  if constexpr (kVector) {
    // REQUIRES: p < end starts a field; every field of the open record is
    // kept. Whole chunks with no CR, escape or comment character, quoted
    // fields and all: the quotes' running parity tells which delimiters and
    // LFs end fields. A quoted field with no doubled quote and nothing after
    // its closing quote stays in place. Any other chunk, a full batch or the
    // end of the block hands the open field back to the labels.
    // In a function of its own, so that its state stays in registers.
    QuotedRun run{p, p, line, fields + nf, records + nr, fields + rec_first, rec_byte, rec_line};
    quoted_chunks(s, scanner, run, end, fill_start, bias, count == 0);
    const uint8_t* const f0 = run.f0;
    const uint8_t* const c = run.c;
    nf = static_cast<size_t>(run.out - fields);
    nr = static_cast<size_t>(run.rout - records);
    rec_first = static_cast<size_t>(run.rec_out - fields);
    rec_byte = run.rb;
    rec_line = run.rl;
    // The LFs of the open field so far are not before it.
    line = run.ln - static_cast<uint64_t>(std::count(f0, c, '\n'));
    // The labels go on from the open field, and read this chunk through.
    slow_until = c + kChunk;
    p = f0;
    count = nf - rec_first;
    if (count == 0) goto record_start;
    goto field_start;
  }
  goto done;  // not reached

blocks:
  if constexpr (kVector) {
    // REQUIRES: p < end starts a field that is not quoted; the open record
    // has room for a chunk's fields below kMaxKeptFields.
    field = p;
    uint64_t sep_in = 0;  // the byte before the chunk ended a field
    uint64_t eol_in = 0;  // ... was a CR or LF
    uint64_t cr_in = 0;   // ... was a CR
    for (;;) {
      const size_t avail = static_cast<size_t>(end - p);
      // The record's cap or the batch's end may come within the chunk: the
      // labels go on with this record.
      if (avail == 0 || nf - rec_first + kChunk > kMaxKeptFields || nf + kChunk > kBatchFields) break;
      SplitMasks m = scanner.split(p);
      if (avail >= kChunk && !m.special && (m.eol & (m.eol << 1 | eol_in)) == 0) {
        // Chunks with no quote, CR, comment character or empty line: every
        // delimiter ends a field, every LF a record too. Its own loop with
        // its own locals, so that they stay in registers.
        const uint8_t* q = p;
        const uint8_t* f0 = field;
        FieldRef* out = fields + nf;
        Rec* rout = records + nr;
        FieldRef* rec_out = fields + rec_first;
        uint64_t rb = rec_byte;
        uint64_t rl = rec_line;
        uint64_t ln = line;
        uint64_t after_eol = eol_in;
        const uint8_t* const last = end - kChunk;
        FieldRef* const out_limit = fields + (kBatchFields - kChunk);
        for (;;) {
          uint64_t ends = m.sep;
          while (ends != 0) {
            const unsigned i = static_cast<unsigned>(std::countr_zero(ends));
            ends &= ends - 1;
            const uint8_t* const at = q + i;
            store_plain(out++, f0, static_cast<size_t>(at - f0));
            f0 = at + 1;
            if ((m.eol >> i & 1) == 0) continue;
            const uint32_t first = static_cast<uint32_t>(rec_out - fields);
            const uint32_t kept = static_cast<uint32_t>(out - rec_out);
            *rout++ = Rec{first, kept, kept, rb, rl};
            rec_out = out;
            rb = bias + reinterpret_cast<uintptr_t>(f0);
            rl = ++ln;
          }
          after_eol = m.eol >> 63;
          sep_in = m.sep >> 63;
          q += kChunk;
          if (q > last || out > out_limit || out - rec_out > static_cast<ptrdiff_t>(kMaxKeptFields - kChunk)) break;
          m = scanner.split(q);
          if (m.special || (m.eol & (m.eol << 1 | after_eol)) != 0) break;
        }
        {
          p = q;
          field = f0;
          nf = static_cast<size_t>(out - fields);
          nr = static_cast<size_t>(rout - records);
          rec_first = static_cast<size_t>(rec_out - fields);
          line = ln;
          rec_byte = rb;
          rec_line = rl;
          eol_in = after_eol;
          cr_in = 0;
          continue;
        }
      }
      uint64_t stop = 0;
      uint64_t valid = ~uint64_t{0};
      if (avail < kChunk) {
        valid = below(avail);
        m.sep &= valid;
        m.eol &= valid;
        stop = uint64_t{1} << avail;  // the end of the block
      }
      uint64_t cr = 0;
      uint64_t quote = 0;
      uint64_t comment_at = 0;
      if (m.special || avail < kChunk) [[unlikely]] {
        cr = scanner.cr(p) & valid;
        quote = scanner.quote(p) & valid;
        comment_at = scanner.comment(p) & valid & comment_mask;
      }
      // An LF after a CR completes its terminator: it neither ends a field
      // nor makes an empty line.
      const uint64_t crlf = m.eol & ~cr & (cr << 1 | cr_in);
      const uint64_t after_eol = m.eol << 1 | eol_in;
      const uint64_t after_sep = m.sep << 1 | sep_in;
      // An empty line or a comment where a record would start, a quote
      // opening a field: the labels take over there.
      stop |= (m.eol & after_eol & ~crlf) | (quote & after_sep) | (comment_at & after_eol);
      uint64_t ends = m.sep & ~crlf & (stop != 0 ? (stop & -stop) - 1 : ~uint64_t{0});
      while (ends != 0) {
        const unsigned i = static_cast<unsigned>(std::countr_zero(ends));
        ends &= ends - 1;
        const uint8_t* const at = p + i;
        store_plain(fields + nf++, field, static_cast<size_t>(at - field));
        field = at + 1;
        if ((m.eol >> i & 1) == 0) continue;
        // Every field of the record is kept (see the chunk's check).
        count = nf - rec_first;
        PLANK_END_RECORD();
        if (nf + kChunk > kBatchFields) {
          p = at;  // the terminator, for the next fill to skip
          goto done;
        }
        if (*at == '\n') {
          ++line;
        } else if (at + 1 < end && at[1] == '\n') {
          ++line;
          field = at + 2;
        }
        PLANK_BEGIN_RECORD(field);
      }
      if (stop != 0) {
        const unsigned at = static_cast<unsigned>(std::countr_zero(stop));
        p += at;
        sep_in = after_sep >> at & 1;
        eol_in = after_eol >> at & 1;
        break;
      }
      sep_in = m.sep >> 63;
      eol_in = m.eol >> 63;
      cr_in = cr >> 63;
      p += kChunk;
    }
    count = nf - rec_first;
    // The record begun after the last terminator starts over at the labels.
    if (eol_in != 0) goto record_start;
    if (sep_in != 0) goto field_start;
    goto unquoted;
  }
  goto done;  // not reached

done:
  s.p_ = p;
  s.line_ = line;
  s.ordinal_ = ordinal + nr;
  return nr;
#undef PLANK_EMIT
#undef PLANK_END_RECORD
#undef PLANK_BEGIN_RECORD
}

#undef PLANK_AVX2

void FieldSplitter::copy_record(RecordBatch& into) const {
  into.clear();
  into.begin_record(position());
  for (const FieldRef& f : fields()) into.add_field(f.bytes(), f.quoted);
  into.end_record();
}

}  // namespace plank::csv
