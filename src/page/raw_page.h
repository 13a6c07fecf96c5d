// A heap data page under construction. docs/format.md describes its bytes.
//
// Usage: create with the free-space reserve of its relation, add tuples while
// they fit, hand the page over (by moving it), and finish it with its block
// number just before it is written out.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "page/checksum.h"
#include "page/page_error.h"
#include "tuple/tuple.h"

namespace plank {

inline constexpr uint32_t kPageHeaderSize = 24;
inline constexpr uint32_t kLinePointerSize = 4;
inline constexpr uint16_t kPageSizeVersion = 0x2004;  // 8192 bytes | layout version 4
inline constexpr uint16_t kPageAllVisible = 0x0004;
// The largest tuple any page takes, after rounding to 8 (the page minus its
// header and one line pointer).
inline constexpr uint32_t kMaxTupleSpace = kPageSize - kPageHeaderSize - kLinePointerSize;

// The server's MaxHeapTupleSize and MaxHeapTuplesPerPage.
inline constexpr uint32_t kMaxHeapTupleSize = kPageSize - 32;  // page less MAXALIGN(header + one line pointer)
inline constexpr uint32_t kMaxHeapTuplesPerPage = (kPageSize - kPageHeaderSize) / (24 + kLinePointerSize);
// Free space (less one line pointer) at which the server treats a page as
// empty when it places a tuple that the fill factor's reserve would keep off
// every page (hio.c's nearlyEmptyFreeSpace): such a tuple goes onto a nearly
// empty page, reserve or not.
inline constexpr uint32_t kNearlyEmptyFreeSpace = kMaxHeapTupleSize - kMaxHeapTuplesPerPage / 8 * kLinePointerSize;

static_assert(kPageSize == 8192);
static_assert(kPageHeaderSize == 24);
static_assert(kMaxTupleSpace == 8164);
static_assert(kMaxTupleLength == (kMaxTupleSpace & ~(kMaxAlign - 1)));
static_assert(kMaxHeapTuplesPerPage == 291);
static_assert(kNearlyEmptyFreeSpace == 8016);

// Bytes of a user-table page kept free for the fill factor, which is forced
// into 26..100: floor(8192 * (100 - f) / 100).
uint32_t reserve_for_fill_factor(uint64_t fill_factor);

class RawPage {
 public:
  // A fresh page: header set, no line pointers, everything else zero.
  explicit RawPage(uint32_t reserve = 0);

  // Moving hands the bytes over; a moved-from page may only be destroyed or
  // assigned to.
  RawPage(RawPage&&) noexcept = default;
  RawPage& operator=(RawPage&&) noexcept = default;
  RawPage(const RawPage&) = delete;
  RawPage& operator=(const RawPage&) = delete;

  std::span<uint8_t, kPageSize> bytes() { return std::span<uint8_t, kPageSize>(bytes_->data, kPageSize); }
  std::span<const uint8_t, kPageSize> bytes() const {
    return std::span<const uint8_t, kPageSize>(bytes_->data, kPageSize);
  }
  uint32_t reserve() const { return reserve_; }
  uint16_t lower() const;
  uint16_t upper() const;
  // pd_upper - pd_lower; the reserve is not subtracted.
  uint32_t free_space() const { return upper() - lower(); }
  uint32_t tuple_count() const { return (lower() - kPageHeaderSize) / kLinePointerSize; }
  bool empty() const { return tuple_count() == 0; }

  // Stores the tuple below the lowest one and appends its line pointer.
  // ToastRequired when no page could take it (checked first), NoFreeSpace when
  // this one cannot; the page is unchanged on every failure. The reserve is
  // kept as the server keeps it: a tuple that fits a page together with the
  // reserve needs that much room; a larger one needs only a nearly empty page
  // (kNearlyEmptyFreeSpace), so a fresh page takes every tuple that passes
  // the size limit.
  std::expected<void, InsertError> add_tuple(const Tuple& tuple, uint16_t natts);

  // The same with TOAST candidates stored as pointers (see Tuple). Used after
  // add_tuple said ToastRequired, so only the free-space test applies.
  std::expected<void, InsertError> add_tuple(const Tuple& tuple, uint16_t natts, const ToastPointers& toast);

  // Stores an encoded row (it fits a page by construction); NoFreeSpace
  // when this page has no room for it under the same rules.
  std::expected<void, InsertError> add_encoded(const EncodedRow& row);

  // finish_page() on this page's bytes.
  std::expected<void, PageError> finish(uint32_t block, bool checksum) { return finish_page(bytes(), block, checksum); }

  // Points every tuple's t_ctid at itself as block `block` and, when
  // `checksum`, stores the data page checksum (failing for a page that was
  // never initialised or has another size or layout version).
  static std::expected<void, PageError> finish_page(std::span<uint8_t, kPageSize> page, uint32_t block, bool checksum);

 private:
  struct alignas(64) Bytes {
    uint8_t data[kPageSize];
  };
  // Gives the bytes back to a pool of page buffers for the next page, so a
  // load's pages do not each go through malloc and free on two threads.
  struct Recycle {
    void operator()(Bytes* bytes) const;
  };

  std::expected<void, InsertError> place(const Tuple& tuple, uint16_t natts, const ToastPointers* toast);
  // Where a tuple of `length` bytes would start, NoFreeSpace when the page
  // cannot take it (reserve rules of add_tuple).
  std::expected<uint32_t, PageError> room_for(uint64_t length) const;
  void add_line_pointer(uint32_t start, uint64_t length);

  std::unique_ptr<Bytes, Recycle> bytes_;
  uint32_t reserve_;
};

}  // namespace plank
