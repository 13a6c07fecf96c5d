#include "data_source/csv/source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "types/utf8.h"

namespace plank::csv {

namespace {

constexpr uint8_t kQuote = '"';
// The scanners below (and read_block()'s, which loads 64 bytes at a time)
// read up to 63 bytes past the valid data of the read buffer; the buffer is
// allocated that much larger.
constexpr size_t kReadPadding = 64;

// A set of three bytes to stop at (repeat one to stop at two). Scanning is the
// whole cost of tokenising, so it goes 16 bytes at a time: one compare per
// set member, one movemask, and the position of the first hit from the mask.
// Copying is folded in: the block is stored before it is tested, so a field
// costs one unaligned load and store per 16 bytes whatever its length, and the
// destination must have RecordBatch::kSlack spare bytes.
class StopSet {
 public:
  StopSet(uint8_t a, uint8_t b, uint8_t c)
#if defined(__SSE2__)
      : a_(_mm_set1_epi8(static_cast<char>(a))),
        b_(_mm_set1_epi8(static_cast<char>(b))),
        c_(_mm_set1_epi8(static_cast<char>(c))){}
#else
  {
    table_[a] = table_[b] = table_[c] = true;
  }
#endif

        // Copies [p, end) to `to` up to the first byte of the set; returns the
        // number of bytes before that byte (end - p when there is none). Writes up
        // to 16 bytes beyond the copied ones.
        size_t copy_until(const uint8_t* p, const uint8_t* end, uint8_t* to) const {
    const uint8_t* const start = p;
#if defined(__SSE2__)
    while (p < end) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
      const unsigned mask = hits(v);
      if (mask != 0) return std::min<size_t>(p - start + __builtin_ctz(mask), end - start);
      p += 16;
      to += 16;
    }
    return end - start;
#else
    while (p < end && !table_[*p]) *to++ = *p++;
    return p - start;
#endif
  }

  const uint8_t* find(const uint8_t* p, const uint8_t* end) const {
#if defined(__SSE2__)
    while (p < end) {
      const unsigned mask = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (mask != 0) return std::min(p + __builtin_ctz(mask), end);
      p += 16;
    }
    return end;
#else
    while (p < end && !table_[*p]) ++p;
    return p;
#endif
  }

 private:
#if defined(__SSE2__)
  unsigned hits(__m128i v) const {
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a_), _mm_cmpeq_epi8(v, b_)), _mm_cmpeq_epi8(v, c_));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  }
  __m128i a_, b_, c_;
#else
  bool table_[256] = {};
#endif
};

#if defined(__SSE2__)
// Classifies 64 input bytes at once for the unquoted fast path of
// CsvReader::tokenize. Within a run of unquoted fields, delimiters and LFs
// end fields, and a quote matters only at the start of a field; CR and the
// comment character are rare, so they share one mask and only a block that
// has any pays for telling them apart.
struct BlockMasks {
  uint64_t sep;  // delimiters and LFs: field ends
  uint64_t lf;   // LFs: record ends
  uint64_t quote;
  uint64_t rare;  // CR or comment
};
constexpr size_t kBlock = 64;

class Sse2Scanner {
 public:
  Sse2Scanner(uint8_t delimiter, uint8_t comment)
      : delimiter_(_mm_set1_epi8(static_cast<char>(delimiter))),
        lf_(_mm_set1_epi8('\n')),
        cr_(_mm_set1_epi8('\r')),
        quote_(_mm_set1_epi8(static_cast<char>(kQuote))),
        comment_(_mm_set1_epi8(static_cast<char>(comment))) {}

  // REQUIRES: p[0, kBlock) readable.
  BlockMasks scan(const uint8_t* p) const {
    BlockMasks m{0, 0, 0, 0};
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i lf = _mm_cmpeq_epi8(v, lf_);
      const __m128i sep = _mm_or_si128(_mm_cmpeq_epi8(v, delimiter_), lf);
      const __m128i rare = _mm_or_si128(_mm_cmpeq_epi8(v, cr_), _mm_cmpeq_epi8(v, comment_));
      m.sep |= bits(sep, k);
      m.lf |= bits(lf, k);
      m.quote |= bits(_mm_cmpeq_epi8(v, quote_), k);
      m.rare |= bits(rare, k);
    }
    return m;
  }

  uint64_t cr(const uint8_t* p) const { return equal(p, cr_); }
  uint64_t comment(const uint8_t* p) const { return equal(p, comment_); }

 private:
  static uint64_t bits(__m128i v, int k) {
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << (16 * k);
  }
  static uint64_t equal(const uint8_t* p, __m128i c) {
    uint64_t m = 0;
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k)
      m |= bits(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)), c), k);
    return m;
  }

  __m128i delimiter_, lf_, cr_, quote_, comment_;
};

// The same 32 bytes at a time, for processors that have AVX2 (the build
// targets plain x86-64, so it is chosen at run time).
#define PLANK_AVX2 __attribute__((target("avx2")))
class Avx2Scanner {
 public:
  PLANK_AVX2 Avx2Scanner(uint8_t delimiter, uint8_t comment)
      : delimiter_(_mm256_set1_epi8(static_cast<char>(delimiter))),
        lf_(_mm256_set1_epi8('\n')),
        cr_(_mm256_set1_epi8('\r')),
        quote_(_mm256_set1_epi8(static_cast<char>(kQuote))),
        comment_(_mm256_set1_epi8(static_cast<char>(comment))) {}

  PLANK_AVX2 BlockMasks scan(const uint8_t* p) const {
    BlockMasks m{0, 0, 0, 0};
#pragma GCC unroll 2
    for (int k = 0; k < 2; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
      const __m256i lf = _mm256_cmpeq_epi8(v, lf_);
      const __m256i sep = _mm256_or_si256(_mm256_cmpeq_epi8(v, delimiter_), lf);
      const __m256i rare = _mm256_or_si256(_mm256_cmpeq_epi8(v, cr_), _mm256_cmpeq_epi8(v, comment_));
      m.sep |= bits(sep, k);
      m.lf |= bits(lf, k);
      m.quote |= bits(_mm256_cmpeq_epi8(v, quote_), k);
      m.rare |= bits(rare, k);
    }
    return m;
  }

  PLANK_AVX2 uint64_t cr(const uint8_t* p) const { return equal(p, cr_); }
  PLANK_AVX2 uint64_t comment(const uint8_t* p) const { return equal(p, comment_); }

 private:
  PLANK_AVX2 static uint64_t bits(__m256i v, int k) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(v))) << (32 * k);
  }
  PLANK_AVX2 static uint64_t equal(const uint8_t* p, __m256i c) {
    return bits(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), c), 0) |
           bits(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), c), 1);
  }

  __m256i delimiter_, lf_, cr_, quote_, comment_;
};

// Copies n bytes; reads and writes up to 31 bytes beyond them. Most fields
// are short: one branch-free pair of stores covers them.
inline void copy_field(uint8_t* to, const uint8_t* from, size_t n) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), b);
  if (n > 32) [[unlikely]]
    std::memcpy(to + 32, from + 32, n - 32);
}
#endif

uint64_t load64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

bool all_ascii(const uint8_t* p, size_t n) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) high |= load64(p + i) | load64(p + i + 8);
  if (n >= 8) {
    // The rest with two loads that may overlap bytes already seen.
    if (i < n) high |= load64(p + std::min(i, n - 8)) | load64(p + n - 8);
  } else {
    for (; i < n; ++i) high |= p[i];
  }
  return (high & 0x8080808080808080ULL) == 0;
}

}  // namespace

// ---------------------------------------------------------------- RecordBatch

RecordBatch::RecordBatch() = default;

void RecordBatch::FreeBytes::operator()(uint8_t* p) const { std::free(p); }

RecordBatch::RecordBatch(RecordBatch&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      nbytes_(std::exchange(other.nbytes_, 0)),
      byte_cap_(std::exchange(other.byte_cap_, 0)),
      bounds_(std::move(other.bounds_)),
      quoted_(std::move(other.quoted_)),
      records_(std::move(other.records_)),
      open_(other.open_),
      summary_fields_(std::move(other.summary_fields_)),
      summaries_(std::move(other.summaries_)),
      max_fields_(other.max_fields_) {
  other.clear();
}

RecordBatch& RecordBatch::operator=(RecordBatch&& other) noexcept {
  if (this != &other) {
    bytes_ = std::move(other.bytes_);
    nbytes_ = std::exchange(other.nbytes_, 0);
    byte_cap_ = std::exchange(other.byte_cap_, 0);
    bounds_ = std::move(other.bounds_);
    quoted_ = std::move(other.quoted_);
    records_ = std::move(other.records_);
    open_ = other.open_;
    summary_fields_ = std::move(other.summary_fields_);
    summaries_ = std::move(other.summaries_);
    max_fields_ = other.max_fields_;
    other.clear();
  }
  return *this;
}

void RecordBatch::clear() {
  nbytes_ = 0;
  // Batches are reused for the whole run (and pooled by the load): one huge
  // record must not pin its memory in every batch it passed through.
  if (byte_cap_ > kKeptByteCapacity) {
    bytes_.reset();
    byte_cap_ = 0;
  }
  if (bounds_.capacity() > kKeptFieldCapacity) bounds_.release();
  if (quoted_.capacity() > kKeptFieldCapacity) quoted_.release();
  if (!bounds_.empty()) bounds_.set_size(1);
  quoted_.clear();
  records_.clear();
  open_ = {};
  summary_fields_.clear();
  summaries_.clear();
}

void RecordBatch::reserve(size_t records, size_t fields, size_t bytes) {
  records_.reserve(records);
  bounds_.reserve(fields + 1);
  if (bounds_.empty()) bounds_.push_back(0);
  quoted_.reserve(fields);
  if (byte_cap_ < bytes + kSlack) grow_bytes(bytes + kSlack - nbytes_);
}

void RecordBatch::grow_bytes(size_t n) {
  const size_t cap = std::max({byte_cap_ * 2, nbytes_ + n, size_t{4096}});
  void* bytes = std::realloc(bytes_.get(), cap);
  if (bytes == nullptr) throw std::bad_alloc();
  (void)bytes_.release();
  bytes_.reset(static_cast<uint8_t*>(bytes));
  byte_cap_ = cap;
}

void RecordBatch::begin_record(Position position) {
  if (bounds_.empty()) bounds_.push_back(0);
  open_ = Record{quoted_.size(), 0, position.byte, position.line, position.record, {}, 0, 0};
}

void RecordBatch::add_field(std::span<const uint8_t> bytes, bool quoted) {
  reserve_more_bytes(bytes.size());
  if (!bytes.empty()) std::memcpy(bytes_.get() + nbytes_, bytes.data(), bytes.size());
  nbytes_ += bytes.size();
  add_bound(nbytes_, quoted);
}

void RecordBatch::grow_room(size_t input) {
  reserve_more_bytes(input);
  bounds_.reserve(bounds_.size() + input + 1);
  quoted_.reserve(quoted_.size() + input + 1);
}

void RecordBatch::add_bound(size_t end, bool quoted) {
  bounds_.push_back(end);
  quoted_.push_back(quoted ? 1 : 0);
}

void RecordBatch::end_record() {
  open_.field_count = quoted_.size() - open_.first_field;
  records_.push_back(open_);
}

void RecordBatch::add_summary(size_t global, const FieldSummary& summary) {
  summary_fields_.push_back(global);
  summaries_.push_back(summary);
}

void RecordBatch::drop_summaries_from(size_t global) {
  while (!summary_fields_.empty() && summary_fields_.back() >= global) {
    summary_fields_.pop_back();
    summaries_.pop_back();
  }
}

std::span<const FieldSummary> RecordView::find_summaries() const {
  const std::vector<size_t>& at = batch_->summary_fields_;
  const auto lo = std::lower_bound(at.begin(), at.end(), first_);
  const auto hi = std::lower_bound(lo, at.end(), first_ + kept_);
  return {batch_->summaries_.data() + (lo - at.begin()), static_cast<size_t>(hi - lo)};
}

const FieldSummary* RecordView::summary(size_t j) const {
  for (const FieldSummary& s : summaries())
    if (s.field == j) return &s;
  return nullptr;
}

void RecordBatch::pop_back() {
  open_ = records_.back();
  records_.pop_back();
  discard_open_record();
}

void RecordBatch::discard_open_record() {
  bounds_.set_size(open_.first_field + 1);
  quoted_.set_size(open_.first_field);
  nbytes_ = bounds_.back();
  drop_summaries_from(open_.first_field);
}

// ------------------------------------------------------------------ ReadError

std::string ReadError::message() const {
  if (kind_ == Kind::Io) return "CSV read error";
  if (kind_ == Kind::UnterminatedQuote) {
    const Position p = position_.value_or(Position{});
    return "CSV parse error: record " + std::to_string(p.record) + " (line " + std::to_string(p.line) + ", byte " +
           std::to_string(p.byte) + "): unterminated quoted field";
  }
  const std::string f = std::to_string(field_);
  const std::string tail = "invalid utf-8: invalid UTF-8 in field " + f + " near byte index " + std::to_string(index_);
  if (!position_) return "CSV parse error: field " + f + ": " + tail;
  return "CSV parse error: record " + std::to_string(position_->record) + " (line " + std::to_string(position_->line) +
         ", field: " + f + ", byte: " + std::to_string(position_->byte) + "): " + tail;
}

// ------------------------------------------------------------ FieldSummarizer

namespace {

// The length of the UTF-8 sequence that `lead` starts; 0 when it starts none.
size_t sequence_length(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether s[0, n), shorter than the sequence its lead byte starts, can still
// become a valid sequence (the rules of utf8::detail::valid_sequence_length).
bool valid_sequence_prefix(const uint8_t* s, size_t n) {
  if (n >= sequence_length(s[0])) return false;
  for (size_t k = 1; k < n; ++k) {
    uint8_t lo = 0x80, hi = 0xBF;
    if (k == 1) {
      if (s[0] == 0xE0) lo = 0xA0;
      if (s[0] == 0xED) hi = 0x9F;
      if (s[0] == 0xF0) lo = 0x90;
      if (s[0] == 0xF4) hi = 0x8F;
    }
    if (s[k] < lo || s[k] > hi) return false;
  }
  return true;
}

}  // namespace

namespace detail {

void FieldSummarizer::add(const uint8_t* p, size_t n) {
  FieldSummary& s = summary_;
  if (s.head_size < FieldSummary::kHeadBytes) {
    const size_t k = std::min(n, FieldSummary::kHeadBytes - s.head_size);
    if (k != 0) std::memcpy(s.head + s.head_size, p, k);
    s.head_size += k;
  }
  const uint64_t at = s.bytes;  // the field offset of p[0]
  s.bytes += n;
  s.chars += utf8::count_chars({p, n});
  if (s.invalid_utf8) return;
  size_t i = 0;
  if (npending_ != 0) {
    const size_t need = sequence_length(pending_[0]);
    while (npending_ < need && i < n) pending_[npending_++] = p[i++];
    if (npending_ < need) {
      if (!valid_sequence_prefix(pending_, npending_)) s.invalid_utf8 = pending_at_;
      return;
    }
    if (utf8::detail::valid_sequence_length({pending_, need}, 0) != need) {
      s.invalid_utf8 = pending_at_;
      return;
    }
    npending_ = 0;
  }
  const std::span<const uint8_t> rest(p + i, n - i);
  const size_t valid = utf8::valid_up_to(rest);
  if (valid == rest.size()) return;
  const size_t tail = rest.size() - valid;
  if (valid_sequence_prefix(rest.data() + valid, tail)) {
    // Cut off by the end of the piece: the next piece decides.
    std::memcpy(pending_, rest.data() + valid, tail);
    npending_ = tail;
    pending_at_ = at + i + valid;
  } else {
    s.invalid_utf8 = at + i + valid;
  }
}

FieldSummary FieldSummarizer::finish(size_t field) {
  FieldSummary s = summary_;
  if (npending_ != 0 && !s.invalid_utf8) s.invalid_utf8 = pending_at_;  // truncated at the field's end
  s.field = field;
  reset();
  return s;
}

}  // namespace detail

// ------------------------------------------------------------------ CsvReader

std::expected<CsvReader, ErrorPtr> CsvReader::open(const std::optional<std::filesystem::path>& path, Dialect dialect,
                                                   size_t buffer_size, Limits limits) {
  if (!path) return CsvReader(STDIN_FILENO, false, dialect, buffer_size, limits);
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(make_error<OsError>(errno));
  return CsvReader(fd, true, dialect, buffer_size, limits);
}

CsvReader CsvReader::adopt_fd(int fd, Dialect dialect, size_t buffer_size, Limits limits) {
  return CsvReader(fd, true, dialect, buffer_size, limits);
}

CsvReader::CsvReader(int fd, bool owns_fd, Dialect dialect, size_t buffer_size, Limits limits)
    : fd_(fd),
      owns_fd_(owns_fd),
      dialect_(dialect),
      limits_(limits),
      buffer_size_(std::max<size_t>(buffer_size, 1)),
      // Without a header the first record read is data, and still record 1.
      ordinal_(dialect.header ? 0 : 1) {
  limits_.keep_field = std::min(limits_.keep_field, limits_.max_field);
  limits_.max_fields = std::max<size_t>(limits_.max_fields, 1);
  keep_room_ = limits_.keep_field >= SIZE_MAX ? SIZE_MAX : static_cast<size_t>(limits_.keep_field) + 1;
  // At least three bytes, so that the first fill can hold a whole byte order
  // mark; zeroed, so that the scanners' reads past the data see defined bytes.
  buffer_ = std::make_unique<uint8_t[]>(std::max<size_t>(buffer_size_, 3) + kReadPadding);
}

CsvReader::CsvReader(CsvReader&& other) noexcept { *this = std::move(other); }

CsvReader& CsvReader::operator=(CsvReader&& other) noexcept {
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    owns_fd_ = std::exchange(other.owns_fd_, false);
    dialect_ = other.dialect_;
    limits_ = other.limits_;
    keep_room_ = other.keep_room_;
    buffer_size_ = other.buffer_size_;
    buffer_ = std::move(other.buffer_);
    pos_ = other.pos_;
    len_ = other.len_;
    buffer_offset_ = other.buffer_offset_;
    line_ = other.line_;
    ordinal_ = other.ordinal_;
    comment_lines_ = other.comment_lines_;
    started_ = other.started_;
    at_end_ = other.at_end_;
    read_errno_ = other.read_errno_;
    unterminated_ = other.unterminated_;
    summarizing_ = other.summarizing_;
    summarizer_ = other.summarizer_;
    pushback_ = std::move(other.pushback_);
    pushback_pos_ = other.pushback_pos_;
    long_record_next_ = other.long_record_next_;
    other.at_end_ = true;
    other.pos_ = other.len_ = 0;
  }
  return *this;
}

CsvReader::~CsvReader() { close_fd(); }

void CsvReader::close_fd() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
  owns_fd_ = false;
}

ssize_t CsvReader::read_some(uint8_t* to, size_t n) {
  if (pushback_pos_ < pushback_.size()) {
    const size_t k = std::min(n, pushback_.size() - pushback_pos_);
    std::memcpy(to, pushback_.data() + pushback_pos_, k);
    pushback_pos_ += k;
    if (pushback_pos_ == pushback_.size()) {
      // Up to a long record's worth: not kept for the rest of the run.
      std::vector<uint8_t>().swap(pushback_);
      pushback_pos_ = 0;
    }
    return static_cast<ssize_t>(k);
  }
  for (;;) {
    const ssize_t got = ::read(fd_, to, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool CsvReader::refill() {
  if (at_end_) return false;
  uint8_t* buf = buffer_.get();
  buffer_offset_ += len_;
  pos_ = len_ = 0;
  if (!started_) {
    started_ = true;
    // Enough bytes to tell a byte order mark from data, even with a tiny
    // buffer or a pipe that delivers a byte at a time.
    while (len_ < 3) {
      const ssize_t got = read_some(buf + len_, std::max<size_t>(buffer_size_, 3) - len_);
      if (got < 0) {
        read_errno_ = errno;
        at_end_ = true;
        return false;
      }
      if (got == 0) break;
      len_ += static_cast<size_t>(got);
    }
    if (len_ >= 3 && buf[0] == 0xEF && buf[1] == 0xBB && buf[2] == 0xBF) pos_ = 3;
    if (pos_ < len_) return true;
    if (len_ < 3) {
      at_end_ = true;
      return false;
    }
    buffer_offset_ += len_;
    pos_ = len_ = 0;
  }
  const ssize_t got = read_some(buf, buffer_size_);
  if (got <= 0) {
    if (got < 0) read_errno_ = errno;
    at_end_ = true;
    return false;
  }
  len_ = static_cast<size_t>(got);
  return true;
}

#if defined(__SSE2__)
// Runs of plain unquoted fields, 64 bytes per step: the field ends come from
// the block's masks, and a field's bytes are copied once its end is known, so
// a field costs a few instructions instead of a scan of its own. Anything
// else (a quote opening a field, CR, an empty or comment line, the end of the
// buffer) goes back to tokenize()'s labels.
//
// A routine of its own so that it can be built twice, for SSE2 and AVX2; the
// cursors travel in a struct and live in locals in between, since the byte
// stores below may alias anything in memory.
struct CsvReader::Blocks {
  struct Cursors {
    const uint8_t* p;
    const uint8_t* end;
    const uint8_t* buf;
    uint64_t buffer_offset;
    uint8_t* out;
    size_t n;
    size_t* bound;
    uint8_t* flag;
    uint64_t line;
    uint64_t ordinal;
    size_t limit;
    size_t byte_limit;
  };
  // Where tokenize() goes on at cursors.p.
  enum class Exit { Limit, RecordStart, FieldStart, Unquoted };

  static Exit run_sse2(Cursors& c, RecordBatch& into, uint8_t delimiter, uint8_t comment) {
    return run(Sse2Scanner(delimiter, comment), c, into);
  }
  PLANK_AVX2 static Exit run_avx2(Cursors& c, RecordBatch& into, uint8_t delimiter, uint8_t comment) {
    return run(Avx2Scanner(delimiter, comment), c, into);
  }

  // REQUIRES: c.end - c.p >= kBlock; c.p starts a field after a delimiter
  // and is not a quote; room for the rest of the buffer in `into`, as
  // tokenize() keeps it; no field shorter than the buffer is summarised.
  template <typename Scanner>
  [[gnu::always_inline]] static inline Exit run(const Scanner& scanner, Cursors& c, RecordBatch& into) {
    const uint8_t* p = c.p;
    const uint8_t* const end = c.end;
    uint8_t* const out = c.out;
    size_t n = c.n;
    size_t* bound = c.bound;
    uint8_t* flag = c.flag;
    uint64_t line = c.line;
    uint64_t ordinal = c.ordinal;
    const uint8_t* const flags = into.quoted_.data();
    // Where the bytes of the open field begin: they are not copied yet.
    const uint8_t* field = p;
    // Whether the byte before the block was a delimiter or LF (at entry the
    // field start was dealt with already).
    uint64_t after_sep_in = 0;
    uint64_t after_lf_in = 0;
    Exit exit = Exit::Unquoted;
    while (end - p >= static_cast<ptrdiff_t>(kBlock)) {
      const BlockMasks m = scanner.scan(p);
      const uint64_t after_sep = m.sep << 1 | after_sep_in;
      const uint64_t after_lf = m.lf << 1 | after_lf_in;
      // A record start must skip empty lines and comments; a field start
      // must open a quoted section; CR ends a record but may pair with an LF.
      uint64_t stop = (m.lf & after_lf) | (m.quote & after_sep);
      if (m.rare != 0) [[unlikely]]
        stop |= scanner.cr(p) | (scanner.comment(p) & after_lf);
      uint64_t ends = stop == 0 ? m.sep : m.sep & ((stop & -stop) - 1);
      while (ends != 0) {
        const unsigned i = static_cast<unsigned>(__builtin_ctzll(ends));
        ends &= ends - 1;
        const uint8_t* const at = p + i;
        copy_field(out + n, field, static_cast<size_t>(at - field));
        n += static_cast<size_t>(at - field);
        *bound++ = n;
        *flag++ = 0;
        field = at + 1;
        if (*at == '\n') {
          ++ordinal;
          // The count goes into the copy: storing it into open_ just before
          // copying open_ stalls the copy's wide loads.
          into.records_.push_back(into.open_);
          into.records_.back().field_count = static_cast<size_t>(flag - flags) - into.open_.first_field;
          if (into.records_.size() >= c.limit || n >= c.byte_limit) {
            // As in tokenize(): the LF is left for the next call to count.
            p = at;
            field = at;
            exit = Exit::Limit;
            goto done;
          }
          ++line;
          into.open_ = RecordBatch::Record{static_cast<size_t>(flag - flags),
                                           0,
                                           c.buffer_offset + static_cast<uint64_t>(field - c.buf),
                                           line,
                                           ordinal,
                                           {},
                                           0,
                                           0};
        }
      }
      if (stop != 0) {
        const unsigned s = static_cast<unsigned>(__builtin_ctzll(stop));
        p += s;
        after_sep_in = after_sep >> s & 1;
        after_lf_in = after_lf >> s & 1;
        break;
      }
      after_sep_in = m.sep >> 63;
      after_lf_in = m.lf >> 63;
      p += kBlock;
    }
    // The open field's bytes go in place before the labels take over.
    copy_field(out + n, field, static_cast<size_t>(p - field));
    n += static_cast<size_t>(p - field);
    if (after_lf_in != 0) {
      exit = Exit::RecordStart;
    } else if (after_sep_in != 0) {
      exit = Exit::FieldStart;
    }
  done:
    c.p = p;
    c.n = n;
    c.bound = bound;
    c.flag = flag;
    c.line = line;
    c.ordinal = ordinal;
    return exit;
  }
};
#undef PLANK_AVX2
#endif

// Appends records until `into` holds `limit` records or `byte_limit` field
// bytes, so a whole chunk costs one call; the header is dropped on the way.
// Everything that spans calls lives in the members; the tokeniser's own state
// starts at a record boundary every time, because a call always ends at one
// (a record, the end, or a read error that ends the input).
//
// The states are labels and the common transitions direct jumps: a switch in
// a loop would cost an indirect branch per field. `state` only matters when
// the buffer runs dry, to resume at the right label after the refill.
//
// Long fields: a field's length is checked where it ends and, for a field
// still open, between two buffers (trim_open_record()); one longer than
// keep_field leaves the batch and goes to the summarizer. `room` makes that
// one compare per field: the length from which a field is summarised, 0
// while the summarizer holds the open field's earlier bytes.
CsvReader::Next CsvReader::tokenize(RecordBatch& into, size_t limit, size_t byte_limit) {
  enum State { kRecordStart, kComment, kFieldStart, kUnquoted, kQuoted, kEscape, kQuoteInQuoted };

  const uint8_t delimiter = static_cast<uint8_t>(dialect_.delimiter);
  const uint8_t escape = static_cast<uint8_t>(dialect_.escape);
  // Out of a byte's range when comments are off.
  const int comment = dialect_.comment ? static_cast<uint8_t>(*dialect_.comment) : 0x100;
  const bool double_quote = dialect_.double_quote;
  const StopSet unquoted_stops(delimiter, '\r', '\n');
  // LF stops the quoted scan only to be counted.
  const StopSet quoted_stops(kQuote, escape, '\n');
  const StopSet line_end('\r', '\n', '\n');
#if defined(__SSE2__)
  // A delimiter that is also a quote or a line end is left to the labels, and
  // so is everything when a field shorter than a buffer may be summarised
  // (the block loop checks no field lengths).
  const bool fast_path = delimiter != kQuote && delimiter != '\r' && delimiter != '\n' &&
                         limits_.keep_field >= std::max<size_t>(buffer_size_, 3);
  const bool avx2 = __builtin_cpu_supports("avx2");
  // Without comments the scanners look for CR in their place, which they
  // stop at anyway.
  const uint8_t scan_comment = dialect_.comment ? static_cast<uint8_t>(*dialect_.comment) : '\r';
#endif

  const uint8_t* const buf = buffer_.get();
  const uint8_t* p = buf + pos_;
  const uint8_t* end = buf + len_;
  if (into.bounds_.empty()) into.bounds_.push_back(0);
  into.max_fields_ = limits_.max_fields;
  uint8_t* out = nullptr;
  size_t n = into.nbytes_;
  // The ends of the field arrays live in locals while tokenising (the batch's
  // own counts would be reloaded after every byte stored) and are written
  // back by sync() before anything else looks at the batch.
  size_t* bound = nullptr;
  uint8_t* flag = nullptr;
  // (Macros rather than lambdas: a lambda that is not inlined would make the
  // cursors live in memory.)
#define PLANK_SYNC()                                                         \
  do {                                                                       \
    into.nbytes_ = n;                                                        \
    into.bounds_.set_size(static_cast<size_t>(bound - into.bounds_.data())); \
    into.quoted_.set_size(static_cast<size_t>(flag - into.quoted_.data()));  \
  } while (false)
  // Every input byte yields at most one output byte and ends at most one
  // field, so room for the rest of the buffer (taken again after every
  // refill, plus one field for the end of the input) covers all writes below.
#define PLANK_MAKE_ROOM()                              \
  do {                                                 \
    into.make_room(static_cast<size_t>(end - p));      \
    out = into.bytes_.get();                           \
    bound = into.bounds_.data() + into.bounds_.size(); \
    flag = into.quoted_.data() + into.quoted_.size();  \
  } while (false)
  PLANK_MAKE_ROOM();
  const bool lf_delimiter = delimiter == '\n';
  uint64_t line = line_;
  State state = kRecordStart;
  bool quoted = false;
  size_t room = summary_room();
  uint8_t c;

#define PLANK_END_FIELD() \
  do {                    \
    *bound++ = n;         \
    *flag++ = quoted;     \
  } while (false)
#define PLANK_NEED_BYTE(s) \
  do {                     \
    if (p == end) {        \
      state = (s);         \
      goto refill;         \
    }                      \
  } while (false)

record_start:
  PLANK_NEED_BYTE(kRecordStart);
  while (*p == '\n' || *p == '\r') {
    line += *p == '\n';
    if (++p == end) goto record_start;
  }
  if (*p == comment) {
    ++p;
    ++comment_lines_;
    goto comment_line;
  }
  into.open_ = RecordBatch::Record{
      static_cast<size_t>(flag - into.quoted_.data()), 0, buffer_offset_ + (p - buf), line, ordinal_, {}, 0, 0};

field_start:
  // Reset before the input may end here: an empty last field is unquoted.
  quoted = false;
  PLANK_NEED_BYTE(kFieldStart);
  if (*p == kQuote) {
    quoted = true;
    ++p;
    goto quoted_section;
  }

unquoted : {
  const size_t k = unquoted_stops.copy_until(p, end, out + n);
  p += k;
  n += k;
}
  PLANK_NEED_BYTE(kUnquoted);
  c = *p;
  if (n - bound[-1] >= room) [[unlikely]] {
    n = summarize_field_end(into, static_cast<size_t>(flag - into.quoted_.data()), bound[-1], n);
    room = summary_room();
  }
  PLANK_END_FIELD();
  if (c == delimiter) {
    ++p;
    line += lf_delimiter;
#if defined(__SSE2__)
    // Only from the second field of a run on: a field between quoted ones
    // or alone on its line is cheaper to scan on its own.
    // (Not for the header, whose fields the labels drop again.)
    if (fast_path && end - p >= static_cast<ptrdiff_t>(kBlock) && ordinal_ != 0 && *p != kQuote) {
      quoted = false;
      goto blocks;
    }
#endif
    goto field_start;
  }
  // The terminator is left for the next record's start to skip (and count).
  if (ordinal_++ == 0) {
    // The header: its fields go again.
    const size_t first = into.open_.first_field;
    bound = into.bounds_.data() + first + 1;
    flag = into.quoted_.data() + first;
    n = into.bounds_.data()[first];
    into.drop_summaries_from(first);
    goto record_start;
  }
  into.records_.push_back(into.open_);
  into.records_.back().field_count = static_cast<size_t>(flag - into.quoted_.data()) - into.open_.first_field;
  if (into.records_.size() < limit && n < byte_limit) goto record_start;
  PLANK_SYNC();
  line_ = line;
  pos_ = p - buf;
  return Next::Record;

quoted_section : {
  const size_t k = quoted_stops.copy_until(p, end, out + n);
  p += k;
  n += k;
}
  PLANK_NEED_BYTE(kQuoted);
  c = *p++;
  if (c == kQuote) {
    if (double_quote) goto quote_in_quoted;
    goto unquoted;
  }
  if (c == escape) {
    line += c == '\n';
    goto escaped;
  }
  ++line;  // LF
  out[n++] = c;
  goto quoted_section;

escaped:
  PLANK_NEED_BYTE(kEscape);
  line += *p == '\n';
  out[n++] = *p++;
  goto quoted_section;

quote_in_quoted:
  PLANK_NEED_BYTE(kQuoteInQuoted);
  if (*p != kQuote) goto unquoted;
  out[n++] = kQuote;
  ++p;
  goto quoted_section;

#if defined(__SSE2__)
blocks : {
  Blocks::Cursors cursors{p, end, buf, buffer_offset_, out, n, bound, flag, line, ordinal_, limit, byte_limit};
  const Blocks::Exit exit = avx2 ? Blocks::run_avx2(cursors, into, delimiter, scan_comment)
                                 : Blocks::run_sse2(cursors, into, delimiter, scan_comment);
  p = cursors.p;
  n = cursors.n;
  bound = cursors.bound;
  flag = cursors.flag;
  line = cursors.line;
  ordinal_ = cursors.ordinal;
  switch (exit) {
    case Blocks::Exit::Limit:
      PLANK_SYNC();
      line_ = line;
      pos_ = p - buf;
      return Next::Record;
    case Blocks::Exit::RecordStart: goto record_start;  // the LF is counted already
    case Blocks::Exit::FieldStart: goto field_start;
    case Blocks::Exit::Unquoted: break;
  }
}
  goto unquoted;
#endif

comment_line:
  p = line_end.find(p, end);
  PLANK_NEED_BYTE(kComment);
  goto record_start;

refill:
  PLANK_SYNC();
  if (state != kRecordStart && state != kComment) {
    trim_open_record(into);
    n = into.nbytes_;
    room = summary_room();
  }
  if (!refill()) {
    line_ = line;
    if (state == kRecordStart || state == kComment) return read_errno_ != 0 ? Next::Error : Next::End;
    if (read_errno_ != 0 || state == kQuoted || state == kEscape) {
      // A quoted field still open here would swallow every record after a
      // lost closing quote: the record is an error, not data.
      if (read_errno_ == 0) unterminated_ = Position{into.open_.byte, into.open_.line, ordinal_};
      summarizing_ = false;
      summarizer_.reset();
      into.discard_open_record();
      return read_errno_ != 0 ? Next::Error : Next::Unterminated;
    }
    if (n - into.bounds_.back() >= room) {
      n = summarize_field_end(into, into.quoted_.size(), into.bounds_.back(), n);
      into.nbytes_ = n;
    }
    into.add_bound(n, quoted);
    if (ordinal_++ == 0) {
      into.discard_open_record();
    } else {
      into.end_record();
    }
    return Next::End;
  }
  p = buf + pos_;
  end = buf + len_;
  PLANK_MAKE_ROOM();
  switch (state) {
    case kRecordStart: goto record_start;
    case kComment: goto comment_line;
    case kFieldStart: goto field_start;
    case kUnquoted: goto unquoted;
    case kQuoted: goto quoted_section;
    case kEscape: goto escaped;
    case kQuoteInQuoted: goto quote_in_quoted;
  }
  goto record_start;  // not reached
#undef PLANK_END_FIELD
#undef PLANK_NEED_BYTE
#undef PLANK_SYNC
#undef PLANK_MAKE_ROOM
}

ReadError CsvReader::error_of(Next next) {
  if (next == Next::Unterminated) return ReadError::unterminated_quote(*std::exchange(unterminated_, std::nullopt));
  return ReadError::io(std::exchange(read_errno_, 0));
}

std::expected<bool, ReadError> CsvReader::read_raw(RecordBatch& into) {
  const size_t before = into.size();
  // An error ends the call before any record is appended (the limit is one).
  const Next next = tokenize(into, before + 1, SIZE_MAX);
  if (failed(next)) [[unlikely]]
    return std::unexpected(error_of(next));
  return into.size() > before;
}

std::expected<void, ReadError> CsvReader::read_raw_up_to(RecordBatch& into, size_t size) {
  if (into.size() >= size) return {};
  const Next next = tokenize(into, size, SIZE_MAX);
  if (failed(next)) [[unlikely]]
    return std::unexpected(error_of(next));
  return {};
}

std::expected<bool, ReadError> CsvReader::read_batch(RecordBatch& into, size_t size, size_t bytes) {
  if (into.size() >= size) return true;
  const Next next = tokenize(into, size, bytes);
  if (failed(next)) [[unlikely]]
    return std::unexpected(error_of(next));
  return next == Next::Record;
}

void CsvReader::trim_open_record(RecordBatch& into) {
  RecordBatch::Record& open = into.open_;
  uint8_t* const bytes = into.bytes_.get();
  // The open field's bytes follow the last bound.
  const size_t ended = into.quoted_.size() - open.first_field;
  if (ended > limits_.max_fields) {
    // Fields beyond the cap go, counted; the open field moves down to
    // follow the last one kept. (Fields that ended since the last buffer,
    // so it is at most a buffer's worth of bytes.)
    const size_t keep_end = open.first_field + limits_.max_fields;
    const size_t from = into.bounds_.back();
    const size_t to = into.bounds_[keep_end];
    const size_t open_bytes = into.nbytes_ - from;
    if (open_bytes != 0) std::memmove(bytes + to, bytes + from, open_bytes);
    into.nbytes_ = to + open_bytes;
    open.dropped += ended - limits_.max_fields;
    open.kept_prefix = limits_.max_fields;
    into.bounds_.set_size(keep_end + 1);
    into.quoted_.set_size(keep_end);
    into.drop_summaries_from(keep_end);
  }
  const size_t start = into.bounds_.back();
  const size_t length = into.nbytes_ - start;
  if (summarizing_ || length > limits_.keep_field) {
    summarizer_.add(bytes + start, length);
    summarizing_ = true;
    into.nbytes_ = start;
  }
}

size_t CsvReader::summarize_field_end(RecordBatch& into, size_t global, size_t start, size_t end) {
  RecordBatch::Record& open = into.open_;
  summarizer_.add(into.bytes_.get() + start, end - start);
  // Fields in the arrays after the kept ones came after those dropped.
  const size_t at = global - open.first_field;
  const FieldSummary summary = summarizer_.finish(open.dropped != 0 && at >= open.kept_prefix ? at + open.dropped : at);
  summarizing_ = false;
  if (summary.bytes > limits_.max_field && !open.oversize) open.oversize = OversizeField{summary.field, summary.bytes};
  into.add_summary(global, summary);
  return start;
}

std::optional<ReadError> utf8_error(const RecordView& record, std::span<const bool> skip) {
  // The record's fields lie back to back: one pass proves the usual all-ASCII
  // record valid. Otherwise each field on its own, since a sequence must not
  // straddle two fields.
  const size_t first = record.bounds()[0];
  const size_t last = record.bounds()[record.kept_fields()];
  const std::span<const FieldSummary> summaries = record.summaries();
  if (summaries.empty() && all_ascii(record.bytes() + first, last - first)) return std::nullopt;
  size_t next = 0;  // summaries are in field order
  for (size_t j = 0; j < record.kept_fields(); ++j) {
    const bool skipped = j < skip.size() && skip[j];
    if (next < summaries.size() && summaries[next].field == j) {
      if (summaries[next].invalid_utf8 && !skipped)
        return ReadError::invalid_utf8(record.position(), j, *summaries[next].invalid_utf8);
      ++next;
      continue;
    }
    if (skipped) continue;
    if (auto bad = utf8::first_invalid_utf8(record.field(j)))
      return ReadError::invalid_utf8(record.position(), j, *bad);
  }
  return std::nullopt;
}

std::expected<bool, ReadError> CsvReader::read_text(RecordBatch& into) {
  auto got = read_raw(into);
  if (!got || !*got) return got;
  if (auto bad = utf8_error(into.back())) {
    into.pop_back();
    return std::unexpected(std::move(*bad));
  }
  return true;
}

}  // namespace plank::csv
