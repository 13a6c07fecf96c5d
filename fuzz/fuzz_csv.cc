// The CSV tokenizer in raw and text mode with a fuzzed dialect (comments and
// header on or off), read buffer size and, sometimes, small limits on what a
// record keeps (so that long fields are summarised and fields beyond the cap
// only counted). Every run is compared with a second run at the standard
// buffer size and, for dialects whose special characters are distinct, with
// a plain reference reading of the tokenising rules.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "data_source/csv/source.h"
#include "fuzz_input.h"

namespace plank::fuzz {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "csv check failed: %s\n", what.c_str());
  std::abort();
}

struct Summary {
  uint64_t bytes = 0, chars = 0;
  std::optional<uint64_t> invalid;
  bool operator==(const Summary&) const = default;
};
struct Field {
  std::string bytes;  // a summarised field: its first bytes
  bool quoted = false;
  std::optional<Summary> summary;
  bool operator==(const Field&) const = default;
};
struct Rec {
  std::vector<Field> fields;  // the kept ones
  uint64_t byte = 0, line = 0, ordinal = 0;
  uint64_t count = 0;  // all fields
  std::optional<std::pair<uint64_t, uint64_t>> oversize;
  // Text mode: an invalid record's first bad field and byte index.
  std::optional<std::pair<uint64_t, uint64_t>> invalid;
  // The input ended inside this record's quoted field.
  bool unterminated = false;
  bool operator==(const Rec&) const = default;
};

std::string printable(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s;
}

std::string describe(const std::vector<Rec>& recs) {
  std::string s;
  for (const Rec& r : recs) {
    s += "#" + std::to_string(r.ordinal) + " line " + std::to_string(r.line) + " byte " + std::to_string(r.byte);
    if (r.invalid) s += " invalid " + std::to_string(r.invalid->first) + "/" + std::to_string(r.invalid->second);
    if (r.unterminated) s += " unterminated";
    s += " of " + std::to_string(r.count);
    if (r.oversize) s += " oversize " + std::to_string(r.oversize->first) + "/" + std::to_string(r.oversize->second);
    for (const Field& f : r.fields) {
      s += (f.quoted ? " q[" : " [") + printable(f.bytes) + "]";
      if (f.summary) {
        s += "(" + std::to_string(f.summary->bytes) + "," + std::to_string(f.summary->chars);
        if (f.summary->invalid) s += ",!" + std::to_string(*f.summary->invalid);
        s += ")";
      }
    }
    s += "\n";
  }
  return s;
}

// Length of the valid UTF-8 prefix (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
size_t utf8_valid_prefix(const std::string& s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned c = p[i];
    size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF)
      n = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else
      return i;
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return i;
      unsigned b = p[i + k];
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return i;
    }
    i += n + 1;
  }
  return i;
}

size_t count_chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The tokenising rules read literally, over the whole input at once.
std::vector<Rec> reference(const std::string& in, const csv::Dialect& d, bool text, const csv::Limits& limits) {
  std::vector<Rec> out;
  size_t i = in.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  uint64_t line = 1, ordinal = d.header ? 0 : 1;
  auto eol = [](char c) { return c == '\r' || c == '\n'; };
  auto advance = [&](size_t n) {
    for (size_t k = 0; k < n; ++k) line += in[i + k] == '\n';
    i += n;
  };
  while (true) {
    while (i < in.size() && eol(in[i])) advance(1);
    if (i >= in.size()) break;
    if (d.comment && in[i] == *d.comment) {
      while (i < in.size() && !eol(in[i])) advance(1);
      continue;
    }
    Rec r;
    r.byte = i;
    r.line = line;
    r.ordinal = ordinal++;
    bool open_quote = false;
    while (true) {
      Field f;
      if (i < in.size() && in[i] == '"') {
        f.quoted = true;
        open_quote = true;
        advance(1);
        while (i < in.size()) {
          char c = in[i];
          if (c == d.escape) {
            advance(1);
            if (i < in.size()) {
              f.bytes += in[i];
              advance(1);
            }
          } else if (c == '"') {
            advance(1);
            if (d.double_quote && i < in.size() && in[i] == '"') {
              f.bytes += '"';
              advance(1);
            } else {
              open_quote = false;
              break;
            }
          } else {
            f.bytes += c;
            advance(1);
          }
        }
      }
      while (i < in.size() && in[i] != d.delimiter && !eol(in[i])) {
        f.bytes += in[i];
        advance(1);
      }
      if (open_quote) break;
      if (f.bytes.size() > limits.max_field && !r.oversize) r.oversize = {r.count, f.bytes.size()};
      if (f.bytes.size() > limits.keep_field) {
        const size_t valid = utf8_valid_prefix(f.bytes);
        f.summary = Summary{f.bytes.size(), count_chars(f.bytes), std::nullopt};
        if (valid != f.bytes.size()) f.summary->invalid = valid;
        f.bytes.resize(std::min(f.bytes.size(), csv::FieldSummary::kHeadBytes));
      }
      if (r.fields.size() < limits.max_fields) r.fields.push_back(std::move(f));
      ++r.count;
      if (i < in.size() && in[i] == d.delimiter) {
        advance(1);
        continue;
      }
      break;  // a terminator (skipped at the next record) or the end
    }
    if (open_quote) {
      // The input ended inside quotes: an error, and the end.
      Rec e;
      e.byte = r.byte;
      e.line = r.line;
      e.ordinal = r.ordinal;
      e.unterminated = true;
      out.push_back(std::move(e));
      break;
    }
    if (r.ordinal == 0) continue;  // the header
    if (text) {
      for (size_t j = 0; j < r.fields.size(); ++j) {
        const Field& f = r.fields[j];
        const size_t valid = utf8_valid_prefix(f.bytes);
        std::optional<uint64_t> bad = f.summary                 ? f.summary->invalid
                                      : valid != f.bytes.size() ? std::optional<uint64_t>(valid)
                                                                : std::nullopt;
        if (bad) {
          Rec e;
          e.byte = r.byte;
          e.line = r.line;
          e.ordinal = r.ordinal;
          e.invalid = {j, *bad};
          r = std::move(e);
          break;
        }
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Rec> run(const std::string& input, const csv::Dialect& dialect, bool text, size_t buffer_size,
                     const csv::Limits& limits) {
  int fd = memfd_create("csv", 0);
  if (fd < 0) fail("memfd_create");
  if (!input.empty() && write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) fail("write");
  lseek(fd, 0, SEEK_SET);
  csv::CsvReader reader = csv::CsvReader::adopt_fd(fd, dialect, buffer_size, limits);
  csv::RecordBatch batch;
  std::vector<Rec> out;
  for (size_t guard = 0;; ++guard) {
    if (guard > input.size() + 2) fail("more records than input bytes");
    const size_t before = batch.size();
    auto next = text ? reader.read_text(batch) : reader.read_raw(batch);
    if (!next) {
      const csv::ReadError& e = next.error();
      const bool unterminated = e.kind() == csv::ReadError::Kind::UnterminatedQuote;
      if (!unterminated && (!text || e.kind() != csv::ReadError::Kind::InvalidUtf8))
        fail("read error: " + error_report(e));
      if (batch.size() != before) fail("failed record appended");
      if (!e.position()) fail("failed record without position");
      if (e.message().empty()) fail("empty message");
      Rec r;
      r.byte = e.position()->byte;
      r.line = e.position()->line;
      r.ordinal = e.position()->record;
      if (unterminated) {
        r.unterminated = true;
      } else {
        r.invalid = {e.field(), e.index()};
      }
      out.push_back(std::move(r));
      if (unterminated) break;
      continue;
    }
    if (!*next) break;
    if (batch.size() != before + 1) fail("one record per read");
    const csv::RecordView v = batch.back();
    Rec r;
    r.byte = v.byte();
    r.line = v.line();
    r.ordinal = v.ordinal();
    r.count = v.field_count();
    if (v.oversize()) r.oversize = {v.oversize()->field, v.oversize()->bytes};
    if (v.kept_fields() != std::min(v.field_count(), limits.max_fields)) fail("kept fields");
    for (size_t j = 0; j < v.kept_fields(); ++j) {
      auto f = v.field(j);
      Field field{std::string(f.begin(), f.end()), v.quoted(j), std::nullopt};
      if (const csv::FieldSummary* s = v.summary(j)) {
        if (!f.empty()) fail("a summarised field keeps bytes");
        if (s->field != j) fail("summary of another field");
        field.bytes.assign(s->first_bytes().begin(), s->first_bytes().end());
        field.summary = Summary{s->bytes, s->chars, s->invalid_utf8};
      }
      r.fields.push_back(std::move(field));
    }
    out.push_back(std::move(r));
    if (reader.bytes_consumed() > input.size()) fail("consumed more than the input");
    // Keep the batch small but exercise reuse.
    if (batch.size() > 8) batch.clear();
  }
  // The end of the input is final.
  auto again = reader.read_raw(batch);
  if (!again || *again) fail("a record after the end");
  return out;
}

}  // namespace
}  // namespace plank::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plank::fuzz;
  FuzzInput in(data, size);
  // Byte 0: bit 0 double quote, bit 1 text mode, bits 2-5 the small buffer
  // size, bit 6 comments off, bit 7 no header. Bytes 1-3: delimiter, escape,
  // comment; a byte of 0x80 or more picks the usual character, and an escape
  // byte with bit 6 set also asks for small limits from its low bits.
  plank::csv::Dialect dialect;
  const uint8_t mode = in.byte();
  auto pick = [&](char usual, uint8_t b) { return b < 0x80 ? static_cast<char>(b) : usual; };
  dialect.delimiter = pick(';', in.byte());
  const uint8_t escape = in.byte();
  dialect.escape = pick('\\', escape);
  dialect.comment = pick('#', in.byte());
  if (mode & 0x40) dialect.comment = std::nullopt;
  dialect.header = !(mode & 0x80);
  dialect.double_quote = mode & 1;
  const bool text = mode & 2;
  const size_t small = 1 + (mode >> 2) % 16;
  plank::csv::Limits limits;
  if (escape >= 0xC0) {
    limits.keep_field = escape & 0x0F;
    limits.max_field = limits.keep_field + 5;
    limits.max_fields = 1 + (escape >> 4 & 3);
  }
  const std::string input(in.rest_text());

  std::vector<Rec> standard = run(input, dialect, text, plank::csv::CsvReader::kReadBufferSize, limits);
  std::vector<Rec> tiny = run(input, dialect, text, small, limits);
  if (standard != tiny)
    fail("buffer size " + std::to_string(small) + " reads differently:\n" + describe(standard) + "---\n" +
         describe(tiny));

  std::vector<char> specials = {dialect.delimiter, dialect.escape, '"'};
  if (dialect.comment) specials.push_back(*dialect.comment);
  bool distinct = true;
  for (size_t a = 0; a < specials.size(); ++a) {
    distinct &= specials[a] != '\r' && specials[a] != '\n';
    for (size_t b = a + 1; b < specials.size(); ++b) distinct &= specials[a] != specials[b];
  }
  if (distinct) {
    std::vector<Rec> want = reference(input, dialect, text, limits);
    if (standard != want) fail("differs from the reference:\n" + describe(standard) + "---\n" + describe(want));
  }
  return 0;
}
