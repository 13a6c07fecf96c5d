// Large objects: columns listed in lob_columns store their values as objects
// in the large-object table (pg_largeobject's layout: one row of loid, pageno
// and data per 2048-byte page) and keep only the OID in the row.
// docs/format.md describes the rows.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error/chain.h"
#include "page/raw_page.h"
#include "page_generator/channel.h"
#include "page_generator/loader_error.h"
#include "page_generator/page_sink.h"
#include "page_generator/worker.h"
#include "types/arena.h"
#include "types/convert.h"
#include "types/lob_field.h"
#include "types/value.h"

namespace plank {

inline constexpr uint32_t kLobPageSize = 2048;  // a quarter of a heap page, as the server's LOBLKSIZE
inline constexpr uint16_t kLobNatts = 3;        // loid, pageno, data
// Page numbers are int4 on disk: an object ends at 2^31 pages.
inline constexpr uint64_t kLobPageLimit = uint64_t{1} << 31;

static_assert(kLobPageSize * 4 == kPageSize);

// One large-object value of a row, collected before any object is written.
struct LobItem {
  uint32_t oid = 0;
  std::span<const uint8_t> bytes;  // borrowed from the row's value
  bool gzip = false;               // longer than 1 byte and starts 1F 8B: stored decompressed
};

// Why the pages of a gzip object could not be read to the end.
class GzipError final : public ErrorBase {
 public:
  enum class Kind : uint8_t {
    Corrupt,    // the decoder refused the data; detail is its message
    Truncated,  // the data ends inside a member
    OutOfMemory,
  };

  explicit GzipError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  std::string message() const override;

 private:
  Kind kind_;
  std::string detail_;
};

struct Inflater;

// A worker's reusable buffers for large objects: the row's items, the gzip
// decoder, one object page, the compression output and the buffer that gzip
// data is counted in. Kept by the worker so that rows allocate nothing once
// these have grown to size.
class LobScratch {
 public:
  LobScratch();
  ~LobScratch();
  LobScratch(const LobScratch&) = delete;
  LobScratch& operator=(const LobScratch&) = delete;

 private:
  friend struct LobWriter;
  std::vector<LobItem> items_;
  std::unique_ptr<Inflater> inflater_;
  std::array<uint8_t, kLobPageSize> page_{};
  std::vector<uint8_t> compressed_;
  std::vector<uint8_t> discard_;  // gzip data unpacked only to be counted
};

// Stores the large objects of one row for a worker, into the worker's
// large-object page, using its three-slot value list for the page tuples.
struct LobWriter {
  const WorkerContext& context;
  PageSink& pages;
  OptValue (&tuple_values)[3];
  // The worker's scratch; nullptr makes a temporary one for this row.
  LobScratch* scratch = nullptr;

  // Replaces every non-NULL large-object value of `row` by its OID and then
  // writes the objects in column order. Fails only when an OID cannot be had
  // (OutOfFreeLobOids, caused by the LobOidError); trouble while writing an
  // object becomes a delayed message and the row goes on.
  std::expected<void, LoaderError> store_row(std::vector<OptValue>& row);

  // First step: takes an OID for each non-NULL large-object value, puts it
  // into the row and appends the item to `items`.
  std::expected<void, LoaderError> collect_items(std::vector<OptValue>& row, std::vector<LobItem>& items);

  // Second step: the item's pages as rows of the large-object table. Never
  // fails; an object that cannot be written completely gets a delayed message.
  void write_item(const LobItem& item, LobScratch& scratch);

 private:
  std::expected<void, ErrorPtr> write_plain(const LobItem& item, LobScratch& scratch);
  std::expected<void, ErrorPtr> write_gzip(const LobItem& item, LobScratch& scratch);
  void push_too_large(uint32_t oid, uint64_t size);
  std::expected<void, ErrorPtr> store_page(uint32_t oid, uint64_t page_number, std::span<const uint8_t> data,
                                           bool try_compress, LobScratch& scratch);
};

}  // namespace plank
