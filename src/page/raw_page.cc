#include "page/raw_page.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "page/checksum.h"
#include "sys/endian.h"

namespace plank {

namespace {

// Page header offsets.
constexpr size_t kFlagsAt = 10;
constexpr size_t kLowerAt = 12;
constexpr size_t kUpperAt = 14;
constexpr size_t kSpecialAt = 16;
constexpr size_t kSizeVersionAt = 18;
constexpr size_t kPruneXidAt = 20;
// t_ctid inside a tuple: block number high and low halves, offset number.
constexpr size_t kCtidAt = 12;

constexpr uint32_t kLpNormal = 1u << 15;
constexpr uint32_t kLpOffsetMask = 0x7FFF;

// Page and tuple integers are little-endian, like the host.
uint16_t get_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t get_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Page buffers given back by finished pages. Bounded: a burst of freed pages
// beyond the bound goes back to malloc. A lock is cheap at one take and one
// give per 8 KiB page.
class BytesPool {
 public:
  void* take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return nullptr;
    void* p = free_.back();
    free_.pop_back();
    return p;
  }
  bool give(void* p) {
    std::lock_guard lock(mutex_);
    if (free_.size() >= kMaxKept) return false;
    free_.push_back(p);
    return true;
  }

 private:
  static constexpr size_t kMaxKept = 1024;  // 8 MiB
  std::mutex mutex_;
  std::vector<void*> free_;
};

BytesPool& pool() {
  // Never destroyed: pages may be freed during the exit of other statics.
  static BytesPool* const instance = new BytesPool;
  return *instance;
}

}  // namespace

void RawPage::Recycle::operator()(Bytes* bytes) const {
  if (!pool().give(bytes)) delete bytes;
}

uint32_t reserve_for_fill_factor(uint64_t fill_factor) {
  uint64_t f = std::clamp<uint64_t>(fill_factor, 26, 100);
  return static_cast<uint32_t>(kPageSize * (100 - f) / 100);
}

RawPage::RawPage(uint32_t reserve) : reserve_(reserve) {
  if (void* kept = pool().take()) {
    bytes_.reset(static_cast<Bytes*>(kept));
    std::memset(bytes_->data, 0, kPageSize);
  } else {
    bytes_.reset(new Bytes());
  }
  uint8_t* p = bytes_->data;
  put_u16(p + kFlagsAt, kPageAllVisible);
  put_u16(p + kLowerAt, kPageHeaderSize);
  put_u16(p + kUpperAt, kPageSize);
  put_u16(p + kSpecialAt, kPageSize);
  put_u16(p + kSizeVersionAt, kPageSizeVersion);
  // pd_prune_xid stays 0: nothing on the page was deleted or updated. Any
  // valid xid there asks the server to prune the page on its first read,
  // which finds nothing to remove yet dirties every full page (and, with
  // checksums, logs it whole).
}

uint16_t RawPage::lower() const { return get_u16(bytes_->data + kLowerAt); }
uint16_t RawPage::upper() const { return get_u16(bytes_->data + kUpperAt); }

std::expected<void, InsertError> RawPage::add_tuple(const Tuple& tuple, uint16_t natts) {
  return place(tuple, natts, nullptr);
}

std::expected<void, InsertError> RawPage::add_tuple(const Tuple& tuple, uint16_t natts, const ToastPointers& toast) {
  return place(tuple, natts, &toast);
}

std::expected<uint32_t, PageError> RawPage::room_for(uint64_t length) const {
  const uint64_t aligned = align_up(length, kMaxAlign);
  // The server's target (RelationGetBufferForTuple): the tuple plus the
  // reserve, unless that is more than a nearly empty page has; then the tuple
  // alone, but on a nearly empty page. Without this a tuple larger than the
  // page less the reserve would fit no page at all.
  uint64_t needed = aligned + reserve_;
  if (needed > kNearlyEmptyFreeSpace) needed = std::max<uint64_t>(aligned, kNearlyEmptyFreeSpace);
  const uint32_t free = free_space();
  if (free < kLinePointerSize || free - kLinePointerSize < needed) return std::unexpected(PageError::no_free_space());
  return upper() - static_cast<uint32_t>(aligned);
}

void RawPage::add_line_pointer(uint32_t start, uint64_t length) {
  uint8_t* p = bytes_->data;
  const uint32_t lower = this->lower();
  put_u32(p + lower, start | kLpNormal | static_cast<uint32_t>(length) << 17);
  put_u16(p + kLowerAt, static_cast<uint16_t>(lower + kLinePointerSize));
  put_u16(p + kUpperAt, static_cast<uint16_t>(start));
}

std::expected<void, InsertError> RawPage::place(const Tuple& tuple, uint16_t natts, const ToastPointers* toast) {
  uint64_t length = toast ? tuple.length(*toast) : tuple.length();
  // The size limit goes first so that a tuple no page can take is reported
  // as such even on a full page; the TOAST variant has already been through it.
  if (!toast && align_up(length, kMaxAlign) > kMaxTupleSpace) return std::unexpected(PageError::toast_required());
  auto room = room_for(length);
  if (!room) return std::unexpected(room.error());
  const uint32_t start = *room;
  uint8_t* p = bytes_->data;
  std::span<uint8_t> area(p + start, length);
  auto written = toast ? tuple.write(area, natts, *toast) : tuple.write(area, natts);
  if (!written) {
    std::memset(p + start, 0, align_up(length, kMaxAlign));  // keep the gap between lower and upper zero
    return std::unexpected(written.error());
  }
  add_line_pointer(start, length);
  return {};
}

std::expected<void, InsertError> RawPage::add_encoded(const EncodedRow& row) {
  auto room = room_for(row.length);
  if (!room) return std::unexpected(room.error());
  uint8_t* area = bytes_->data + *room;
  // The bytes after it up to the next multiple of 8 are still zero.
  std::memcpy(area, row.bytes, row.length);
  add_line_pointer(*room, row.length);
  return {};
}

std::expected<void, PageError> RawPage::finish_page(std::span<uint8_t, kPageSize> page, uint32_t block, bool checksum) {
  uint8_t* p = page.data();
  uint32_t lower = std::min<uint32_t>(get_u16(p + kLowerAt), kPageSize);
  for (uint32_t at = kPageHeaderSize, number = 1; at + kLinePointerSize <= lower; at += kLinePointerSize, ++number) {
    uint32_t offset = get_u32(p + at) & kLpOffsetMask;
    if (offset + kTupleHeaderSize > kPageSize) continue;  // not one of our pointers
    put_u16(p + offset + kCtidAt, static_cast<uint16_t>(block >> 16));
    put_u16(p + offset + kCtidAt + 2, static_cast<uint16_t>(block & 0xFFFF));
    put_u16(p + offset + kCtidAt + 4, static_cast<uint16_t>(number));
  }
  if (!checksum) return {};

  if (get_u16(p + kUpperAt) == 0)
    return std::unexpected(PageError::checksum_calculation(ChecksumError(ChecksumError::Kind::NewPage)));
  if (get_u16(p + kSizeVersionAt) != kPageSizeVersion)
    return std::unexpected(PageError::checksum_calculation(ChecksumError(ChecksumError::Kind::BlockVersionMismatch)));
  put_u16(p + kPageChecksumAt, page_checksum(page, block));
  return {};
}

}  // namespace plank
