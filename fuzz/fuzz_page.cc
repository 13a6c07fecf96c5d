// Tuple building and page packing with fuzzed value lists, as the page worker
// packs them: plain insert, a fresh page when the current one is full, TOAST
// pointers when no page takes the tuple. Every finished page must pass
// check_page() and every stored tuple must decode to the values it came from.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "page/raw_page.h"
#include "page_check.h"
#include "varlena/varlena.h"

namespace plank::fuzz {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "page check failed: %s\n", what.c_str());
  std::abort();
}

// Content for variable-width values: the input's bytes, repeated as needed.
class ContentSource {
 public:
  explicit ContentSource(std::span<const uint8_t> seed) : seed_(seed) {}
  // At most n bytes: an input gets 512 KiB of content in all, to stay fast.
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, budget_);
    budget_ -= n;
    buffers_.emplace_back(n);
    std::vector<uint8_t>& b = buffers_.back();
    if (seed_.empty()) {
      for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
    } else {
      for (size_t i = 0; i < n; i += seed_.size()) std::memcpy(&b[i], seed_.data(), std::min(seed_.size(), n - i));
    }
    return b;
  }

 private:
  size_t budget_ = 512 << 10;
  std::span<const uint8_t> seed_;
  std::vector<std::vector<uint8_t>> buffers_;
};

OptValue make_value(FuzzInput& in, ContentSource& content) {
  const uint8_t k = in.byte();
  if (k >= 25 * 8) return std::nullopt;  // about one in five is NULL
  const auto kind = static_cast<ValueKind>(k % 24);
  Value v;
  v.kind = kind;
  if (!is_variable_width(kind)) {
    v.u64 = in.u64();
    v.timetz.zone = static_cast<int32_t>(in.u32());
    if (kind == ValueKind::UUID) {
      auto b = in.bytes(16);
      std::memcpy(v.uuid, b.data(), b.size());
    }
    if (kind == ValueKind::Bool) v.boolean = v.u64 & 1;  // a bool's byte is 0 or 1
    return v;
  }
  // Lengths around the short-header limit, a page, and the TOAST sizes.
  size_t n = in.u16();
  if (n & 0x8000) n = (n & 0x0FFF) * 9;
  std::span<const uint8_t> bytes = content.take(n + (kind == ValueKind::ByteaCompressed ? 4 : 0));
  if (kind == ValueKind::ByteaCompressed) {
    if (bytes.size() < 4) return std::nullopt;
    // A valid compression word: method LZ4 and a raw length of at least the payload.
    uint32_t word = varlena::compression_word(static_cast<uint32_t>(bytes.size() - 4 + in.byte()), varlena::kMethodLz4);
    std::memcpy(const_cast<uint8_t*>(bytes.data()), &word, 4);
  }
  return Value::bytes_of(kind, bytes);
}

struct Stored {
  std::vector<OptValue> values;
  std::optional<ToastPointers> toast;
};

// Finishes a page as the writer does and checks it against its rows.
void finish_and_check(RawPage& page, const std::vector<const Stored*>& rows, uint32_t block, bool checksum) {
  if (auto done = page.finish(block, checksum); !done) fail("finish: " + error_report(done.error()));
  const auto bytes = std::span<const uint8_t, kPageSize>(page.bytes());
  if (std::string e = check_page(bytes, block, checksum); !e.empty()) fail(e);
  if (page_tuple_count(bytes) != rows.size()) fail("tuple count");
  for (uint32_t i = 0; i < rows.size(); ++i) {
    const Stored& r = *rows[i];
    if (std::string e = check_tuple(page_tuple(bytes, i), r.values, r.toast ? &*r.toast : nullptr); !e.empty())
      fail("tuple " + std::to_string(i) + ": " + e);
  }
}

}  // namespace
}  // namespace plank::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plank;
  using namespace plank::fuzz;
  FuzzInput in(data, size);
  const uint32_t reserve = reserve_for_fill_factor(in.byte());
  const bool checksum = in.flag();
  const uint32_t block = in.u32();
  const uint64_t threshold = in.u16();
  const uint32_t toast_oid = in.u32();
  const size_t ncols = 1 + in.byte() % 40;
  ContentSource content(in.bytes(in.byte()));

  std::vector<Stored> rows;
  rows.reserve(64);
  while (!in.empty() && rows.size() < 32) {
    Stored row;
    for (size_t c = 0; c < ncols; ++c) row.values.push_back(make_value(in, content));
    rows.push_back(std::move(row));
  }

  RawPage page(reserve);
  std::vector<const Stored*> on_page;
  uint32_t next_id = 0, blocks = 0;
  auto new_page = [&] {
    finish_and_check(page, on_page, block + blocks++, checksum);
    page = RawPage(reserve);
    on_page.clear();
  };
  for (Stored& row : rows) {
    const Tuple tuple(row.values);
    const auto natts = static_cast<uint16_t>(row.values.size());
    auto added = page.add_tuple(tuple, natts);
    if (!added && is_page_error(added.error(), PageError::Kind::NoFreeSpace)) {
      if (page.empty()) fail("a fresh page refused a tuple below the size limit");
      new_page();
      added = page.add_tuple(tuple, natts);
    }
    if (!added && is_page_error(added.error(), PageError::Kind::ToastRequired)) {
      if (align_up(tuple.length(), kMaxAlign) <= kMaxTupleSpace) fail("TOAST required for a tuple that fits a page");
      ToastPointers toast{next_id, toast_oid, threshold};
      next_id += count_toast_candidates(row.values, threshold);
      row.toast = toast;
      added = page.add_tuple(tuple, natts, toast);
      if (!added && is_page_error(added.error(), PageError::Kind::NoFreeSpace) && !page.empty()) {
        new_page();
        added = page.add_tuple(tuple, natts, toast);
      }
    }
    if (added) {
      on_page.push_back(&row);
      continue;
    }
    // The tuple fits no fresh page even with pointers: the worker ends with an
    // error here. Anything else than a plain refusal is a bug.
    if (!page_error(added.error())) fail("output error: " + to_error_ptr(added.error())->message());
  }
  if (!page.empty()) new_page();
  return 0;
}
