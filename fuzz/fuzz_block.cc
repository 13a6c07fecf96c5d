// The load's two-stage tokenizer (CsvReader::read_block cutting blocks,
// FieldSplitter splitting them) against the tokenizer's read_raw_up_to over
// the same input: the same records, fields, quoted flags, field counts and
// positions, the same comment line count and the same error, for every
// kernel, with a fuzzed dialect, block target, read buffer, record limit and,
// sometimes, small limits on what a record keeps.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "data_source/csv/block.h"
#include "data_source/csv/source.h"
#include "fuzz_input.h"

namespace plank::fuzz {
namespace {

// Prints the check that failed to stderr and aborts, so the fuzzer records the input as a crash
// together with the message.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "block check failed: %s\n", what.c_str());
  std::abort();
}

// One field as either path reports it; summarised holds the field's full byte length when the
// reader kept only a summary, and bytes then holds the summary's first bytes instead of the whole
// field.
struct Field {
  std::string bytes;
  bool quoted = false;
  std::optional<uint64_t> summarised;
  bool operator==(const Field&) const = default;
};
// count is the record's full field count, which can exceed fields.size() when fields past the kept
// cap are only counted; oversize holds the field index and byte size that the reader reported.
struct Rec {
  std::vector<Field> fields;
  uint64_t count = 0, byte = 0, line = 0, ordinal = 0;
  std::optional<std::pair<uint64_t, uint64_t>> oversize;
  bool operator==(const Rec&) const = default;
};
// error stays -1 when the read ended without an error; error_at holds the error's byte, line and
// record, in that order; the defaulted == compares every record, the comment count and the error.
struct Reading {
  std::vector<Rec> records;
  uint64_t comment_lines = 0;
  int error = -1;  // the ReadError kind
  std::tuple<uint64_t, uint64_t, uint64_t> error_at{};
  bool operator==(const Reading&) const = default;
};

// Renders a reading for the failure message, writing bytes outside printable ASCII as \xNN so the
// two readings can be compared by eye.
std::string describe(const Reading& r) {
  std::string s;
  for (const Rec& rec : r.records) {
    s += "#" + std::to_string(rec.ordinal) + " line " + std::to_string(rec.line) + " byte " + std::to_string(rec.byte) +
         " of " + std::to_string(rec.count) + ":";
    for (const Field& f : rec.fields) {
      s += f.quoted ? " q[" : " [";
      for (unsigned char c : f.bytes) {
        // Four characters for "\xNN" plus the terminating NUL.
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        s += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(hex);
      }
      s += "]";
      if (f.summarised) s += "(" + std::to_string(*f.summarised) + ")";
    }
    s += "\n";
  }
  s += "comment lines " + std::to_string(r.comment_lines) + ", error " + std::to_string(r.error) + " at " +
       std::to_string(std::get<0>(r.error_at)) + "/" + std::to_string(std::get<1>(r.error_at)) + "/" +
       std::to_string(std::get<2>(r.error_at)) + "\n";
  return s;
}

// Puts the input in an anonymous memory-backed file and rewinds it to offset 0 so the reader
// starts at the first byte; an empty input writes nothing and leaves an empty file.
int memory_file(const std::string& input) {
  const int fd = memfd_create("block", 0);
  if (fd < 0) fail("memfd_create");
  if (!input.empty() && write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) fail("write");
  lseek(fd, 0, SEEK_SET);
  return fd;
}

void add_batch(const csv::RecordBatch& batch, Reading& out) {
  for (size_t i = 0; i < batch.size(); ++i) {
    const csv::RecordView v = batch.record(i);
    // Aggregate order follows Rec's members: fields, count, byte, line, ordinal, oversize.
    Rec r{{}, v.field_count(), v.byte(), v.line(), v.ordinal(), std::nullopt};
    if (v.oversize()) r.oversize = {v.oversize()->field, v.oversize()->bytes};
    for (size_t j = 0; j < v.kept_fields(); ++j) {
      Field f{std::string(v.text(j)), v.quoted(j), std::nullopt};
      if (const csv::FieldSummary* s = v.summary(j)) {
        f.bytes.assign(s->first_bytes().begin(), s->first_bytes().end());
        f.summarised = s->bytes;
      }
      r.fields.push_back(std::move(f));
    }
    out.records.push_back(std::move(r));
  }
}

// Every error compared here must carry a position; one without a position aborts the run rather
// than comparing as zeros.
void set_error(const csv::ReadError& e, Reading& out) {
  out.error = static_cast<int>(e.kind());
  if (!e.position()) fail("an error without a position");
  out.error_at = {e.position()->byte, e.position()->line, e.position()->record};
}

// The single-stage reading: read_raw_up_to asks for at most 5 records per call, and a call
// returning fewer means the input is done, so 12 records take calls of 5, 5 and 2, and 10 records
// take 5, 5 and 0.
Reading tokenized(const std::string& input, const csv::Dialect& dialect, size_t buffer, const csv::Limits& limits) {
  csv::CsvReader reader = csv::CsvReader::adopt_fd(memory_file(input), dialect, buffer, limits);
  Reading out;
  csv::RecordBatch batch;
  for (;;) {
    auto got = reader.read_raw_up_to(batch, 5);
    // Records are taken in before the error is checked, so records read by a failing call still
    // count.
    add_batch(batch, out);
    // Taken before clear(), which empties the batch.
    const bool more = batch.size() == 5;
    batch.clear();
    if (!got) {
      set_error(got.error(), out);
      break;
    }
    if (!more) break;
  }
  out.comment_lines = reader.comment_lines();
  return out;
}

// The two-stage reading: each read_block gives either ready records or raw bytes that the
// FieldSplitter cuts into records; guard stops a reader that never reaches the end.
Reading split(const std::string& input, const csv::Dialect& dialect, size_t buffer, const csv::Limits& limits,
              size_t target, size_t max_record) {
  csv::CsvReader reader = csv::CsvReader::adopt_fd(memory_file(input), dialect, buffer, limits);
  Reading out;
  csv::Block block;
  csv::FieldSplitter splitter(dialect);
  for (size_t guard = 0;; ++guard) {
    if (guard > input.size() + 2) fail("more blocks than input bytes");
    auto got = reader.read_block(block, target, max_record);
    // A successful false is the clean end, and the block must then be empty.
    if (got && !*got) {
      if (!block.empty()) fail("a block at the end");
      break;
    }
    if (!block.records().empty()) {
      if (!block.bytes().empty()) fail("a block with bytes and records");
      add_batch(block.records(), out);
    } else if (!block.bytes().empty()) {
      // The bounds test comes first so that compare neither throws for a start past the end nor
      // clamps an overlong block to the input's tail.
      const csv::Position s = block.start();
      if (s.byte + block.bytes().size() > input.size() ||
          input.compare(s.byte, block.bytes().size(), reinterpret_cast<const char*>(block.bytes().data()),
                        block.bytes().size()) != 0)
        fail("block bytes differ from the input at " + std::to_string(s.byte));
      // The splitter is reset onto each block; position() gives the byte, line and record ordinal
      // of the record that next() has just produced.
      splitter.reset(block);
      while (splitter.next()) {
        const csv::Position p = splitter.position();
        Rec r{{}, splitter.field_count(), p.byte, p.line, p.record, std::nullopt};
        // fields() holds only the kept fields; for a record of 3 fields and a cap above 3 it must
        // hold exactly 3 refs.
        if (splitter.fields().size() != std::min(splitter.field_count(), csv::kMaxKeptFields)) fail("kept fields");
        for (const csv::FieldRef& f : splitter.fields())
          r.fields.push_back(Field{std::string(reinterpret_cast<const char*>(f.data), f.size), f.quoted, std::nullopt});
        out.records.push_back(std::move(r));
      }
    }
    // As in tokenized, a failing call's block is taken in before the error is recorded.
    if (!got) {
      set_error(got.error(), out);
      break;
    }
  }
  // After a clean end, another read_block must still report the end, not a block or an error.
  if (out.error < 0) {
    auto again = reader.read_block(block, target, max_record);
    if (!again || *again) fail("a block after the end");
  }
  out.comment_lines = reader.comment_lines();
  return out;
}

}  // namespace
}  // namespace plank::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plank::fuzz;
  namespace csv = plank::csv;
  FuzzInput in(data, size);
  // Byte 0: bit 0 double quote, bits 2-5 the small buffer size, bit 6
  // comments off, bit 7 no header. Bytes 1-3: delimiter, escape, comment; a
  // byte of 0x80 or more picks the usual character, and an escape byte with
  // bit 6 set also asks for small limits from its low bits. Byte 4: the
  // block target (low 4 bits: 1 to 2^15 bytes, or the default) and the
  // record limit (high 4 bits: 128 to 2^15 bytes, or the default).
  csv::Dialect dialect;
  const uint8_t mode = in.byte();
  auto pick = [&](char usual, uint8_t b) { return b < 0x80 ? static_cast<char>(b) : usual; };
  dialect.delimiter = pick(';', in.byte());
  const uint8_t escape = in.byte();
  dialect.escape = pick('\\', escape);
  dialect.comment = pick('#', in.byte());
  if (mode & 0x40) dialect.comment = std::nullopt;
  dialect.header = !(mode & 0x80);
  dialect.double_quote = mode & 1;
  // mode >> 2 also carries bits 6 and 7, which % 16 drops; mode 0x14 gives 5 % 16 = 5, so a 6-byte
  // buffer.
  const size_t small = 1 + (mode >> 2) % 16;
  csv::Limits limits;
  // Both high bits set means the usual escape and small limits; 0xC3 gives escape '\\', keep_field
  // 3 and max_field 8.
  if (escape >= 0xC0) {
    limits.keep_field = escape & 0x0F;
    limits.max_field = limits.keep_field + 5;
  }
  const uint8_t sizes = in.byte();
  // A low nibble of 10 gives a 1024-byte target; 15 gives the default.
  const size_t target = (sizes & 15) == 15 ? csv::Block::kDefaultTarget : size_t{1} << (sizes & 15);
  // A high nibble of 0 gives 128 bytes and 8 gives 32768; 9 to 15 give the default.
  const size_t max_record = (sizes >> 4) >= 9 ? csv::Block::kMaxRecordBytes : size_t{128} << (sizes >> 4);
  const std::string input(in.rest_text());

  // The expected reading is taken once, with the small buffer, and every kernel and buffer pair
  // below must match it.
  const Reading want = tokenized(input, dialect, small, limits);
  for (auto kernel : {csv::detail::Kernel::Scalar, csv::detail::Kernel::Sse2, csv::detail::Kernel::Avx2}) {
    // A kernel that cannot be forced on this machine is skipped.
    if (!csv::detail::force_kernel(kernel)) continue;
    for (size_t buffer : {small, csv::CsvReader::kReadBufferSize}) {
      const Reading got = split(input, dialect, buffer, limits, target, max_record);
      if (got != want)
        fail("kernel " + std::to_string(static_cast<int>(kernel)) + " buffer " + std::to_string(buffer) + " target " +
             std::to_string(target) + " record limit " + std::to_string(max_record) + " reads differently:\n" +
             describe(got) + "---\n" + describe(want));
    }
  }
  // Restores automatic selection so that later inputs in the same process do not inherit the last
  // forced kernel.
  csv::detail::force_kernel(csv::detail::Kernel::Auto);
  return 0;
}
