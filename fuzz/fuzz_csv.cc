// The CSV tokenizer in raw and text mode with a fuzzed dialect and read
// buffer size. Every run is compared with a second run at the standard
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

struct Field {
  std::string bytes;
  bool quoted = false;
  bool operator==(const Field&) const = default;
};
struct Rec {
  std::vector<Field> fields;
  uint64_t byte = 0, line = 0, ordinal = 0;
  // Text mode: an invalid record's first bad field and byte index.
  std::optional<std::pair<uint64_t, uint64_t>> invalid;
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
    for (const Field& f : r.fields) s += (f.quoted ? " q[" : " [") + printable(f.bytes) + "]";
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
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    else return i;
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return i;
      unsigned b = p[i + k];
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return i;
    }
    i += n + 1;
  }
  return i;
}

// The tokenising rules read literally, over the whole input at once.
std::vector<Rec> reference(const std::string& in, const csv::Dialect& d, bool text) {
  std::vector<Rec> out;
  size_t i = in.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  uint64_t line = 1, ordinal = 0;
  auto eol = [](char c) { return c == '\r' || c == '\n'; };
  auto advance = [&](size_t n) {
    for (size_t k = 0; k < n; ++k) line += in[i + k] == '\n';
    i += n;
  };
  while (true) {
    while (i < in.size() && eol(in[i])) advance(1);
    if (i >= in.size()) break;
    if (in[i] == d.comment) {
      while (i < in.size() && !eol(in[i])) advance(1);
      continue;
    }
    Rec r;
    r.byte = i;
    r.line = line;
    r.ordinal = ordinal++;
    while (true) {
      Field f;
      if (i < in.size() && in[i] == '"') {
        f.quoted = true;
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
      r.fields.push_back(std::move(f));
      if (i < in.size() && in[i] == d.delimiter) {
        advance(1);
        continue;
      }
      break;  // a terminator (skipped at the next record) or the end
    }
    if (r.ordinal == 0) continue;  // the header
    if (text) {
      for (size_t j = 0; j < r.fields.size(); ++j) {
        size_t valid = utf8_valid_prefix(r.fields[j].bytes);
        if (valid != r.fields[j].bytes.size()) {
          r.invalid = {j, valid};
          r.fields.clear();
          break;
        }
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Rec> run(const std::string& input, const csv::Dialect& dialect, bool text, size_t buffer_size) {
  int fd = memfd_create("csv", 0);
  if (fd < 0) fail("memfd_create");
  if (!input.empty() && write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) fail("write");
  lseek(fd, 0, SEEK_SET);
  csv::CsvReader reader = csv::CsvReader::adopt_fd(fd, dialect, buffer_size);
  csv::RecordBatch batch;
  std::vector<Rec> out;
  for (size_t guard = 0;; ++guard) {
    if (guard > input.size() + 2) fail("more records than input bytes");
    const size_t before = batch.size();
    auto next = text ? reader.read_text(batch) : reader.read_raw(batch);
    if (!next) {
      const csv::ReadError& e = next.error();
      if (!text || e.kind() != csv::ReadError::Kind::InvalidUtf8) fail("read error: " + error_report(e));
      if (batch.size() != before) fail("invalid record appended");
      if (!e.position()) fail("invalid record without position");
      if (e.message().empty()) fail("empty message");
      Rec r;
      r.byte = e.position()->byte;
      r.line = e.position()->line;
      r.ordinal = e.position()->record;
      r.invalid = {e.field(), e.index()};
      out.push_back(std::move(r));
      continue;
    }
    if (!*next) break;
    if (batch.size() != before + 1) fail("one record per read");
    const csv::RecordView v = batch.back();
    Rec r;
    r.byte = v.byte();
    r.line = v.line();
    r.ordinal = v.ordinal();
    for (size_t j = 0; j < v.field_count(); ++j) {
      auto f = v.field(j);
      r.fields.push_back({std::string(f.begin(), f.end()), v.quoted(j)});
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
  plank::csv::Dialect dialect;
  const uint8_t mode = in.byte();
  // Mostly the usual characters, sometimes any byte.
  auto pick = [&](char usual) {
    uint8_t b = in.byte();
    return b < 0x80 ? static_cast<char>(b) : usual;
  };
  dialect.delimiter = pick(';');
  dialect.escape = pick('\\');
  dialect.comment = pick('#');
  dialect.double_quote = mode & 1;
  const bool text = mode & 2;
  const size_t small = 1 + (mode >> 2) % 16;
  const std::string input(in.rest_text());

  std::vector<Rec> standard = run(input, dialect, text, plank::csv::CsvReader::kReadBufferSize);
  std::vector<Rec> tiny = run(input, dialect, text, small);
  if (standard != tiny)
    fail("buffer size " + std::to_string(small) + " reads differently:\n" + describe(standard) + "---\n" +
         describe(tiny));

  const char specials[] = {dialect.delimiter, dialect.escape, dialect.comment, '"'};
  bool distinct = true;
  for (int a = 0; a < 4; ++a) {
    distinct &= specials[a] != '\r' && specials[a] != '\n';
    for (int b = a + 1; b < 4; ++b) distinct &= specials[a] != specials[b];
  }
  if (distinct) {
    std::vector<Rec> want = reference(input, dialect, text);
    if (standard != want) fail("differs from the reference:\n" + describe(standard) + "---\n" + describe(want));
  }
  return 0;
}
