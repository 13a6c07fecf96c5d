#include "page_generator/lob.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "compress/compress.h"
#include "page_generator/lob_oids.h"
#include "types/utf8.h"

namespace plank {

// The gzip decoder of a worker, set up once and reset for every object so
// that its 32 KiB window is allocated only once.
struct Inflater {
  z_stream stream{};
  bool initialised = false;
  bool finished = false;

  ~Inflater() {
    if (initialised) inflateEnd(&stream);
  }

  std::expected<void, GzipError> start(std::span<const uint8_t> input) {
    if (!initialised) {
      // 16 + 15: gzip wrapper only, largest window.
      if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return std::unexpected(GzipError(GzipError::Kind::OutOfMemory));
      initialised = true;
    } else {
      inflateReset(&stream);
    }
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    finished = false;
    return {};
  }

  // Fills `out` as far as the data goes; fewer bytes than its size only at
  // the end of the object or when the data turned out to be broken, in which
  // case `failure` is set after the bytes decoded before it. Members that
  // follow one another are read as one stream, as gunzip does; anything after
  // a member that is not another member is broken data.
  size_t read(std::span<uint8_t> out, std::optional<GzipError>& failure) {
    size_t got = 0;
    while (got < out.size() && !finished) {
      stream.next_out = out.data() + got;
      stream.avail_out = static_cast<uInt>(out.size() - got);
      int rc = inflate(&stream, Z_NO_FLUSH);
      got = out.size() - stream.avail_out;
      switch (rc) {
        case Z_OK: break;
        case Z_STREAM_END:
          if (stream.avail_in == 0)
            finished = true;
          else
            inflateReset(&stream);
          break;
        case Z_BUF_ERROR:  // no progress: the input ran out inside a member
          failure.emplace(GzipError::Kind::Truncated);
          return got;
        case Z_MEM_ERROR: failure.emplace(GzipError::Kind::OutOfMemory); return got;
        default: failure.emplace(GzipError::Kind::Corrupt, stream.msg ? stream.msg : zError(rc)); return got;
      }
    }
    return got;
  }
};

std::string GzipError::message() const {
  switch (kind_) {
    case Kind::Corrupt: return "corrupt gzip data: " + detail_;
    case Kind::Truncated: return "gzip data ends unexpectedly";
    case Kind::OutOfMemory: return "out of memory for the gzip decoder";
  }
  return {};
}

LobScratch::LobScratch() : inflater_(std::make_unique<Inflater>()) {}
LobScratch::~LobScratch() = default;

namespace {

bool lob_kind(ValueKind kind) {
  switch (kind) {
    case ValueKind::Varchar:
    case ValueKind::VarcharN:
    case ValueKind::CharN:
    case ValueKind::Text:
    case ValueKind::Bytea: return true;
    default: return false;
  }
}

// Deflate codes at best 258 bytes (one longest match) in 2 bits, so gzip data
// unpacks to at most 1032 times its own length; headers only lower that.
constexpr uint64_t kMaxInflateRatio = 1032;

// The buffer that gzip data is unpacked into when it is only counted: large,
// to keep the decoder calls few.
constexpr size_t kDiscardSize = 64 * 1024;

LoaderError out_of_oids(LobOidError error) {
  return LoaderError(LoaderError::Kind::OutOfFreeLobOids, std::make_unique<LobOidError>(std::move(error)));
}

ErrorPtr loader_error(LoaderError::Kind kind, ErrorPtr source) {
  return std::make_unique<LoaderError>(kind, std::move(source));
}

}  // namespace

std::expected<void, LoaderError> LobWriter::store_row(std::vector<OptValue>& row) {
  std::optional<LobScratch> own;
  LobScratch& s = scratch ? *scratch : own.emplace();
  s.items_.clear();
  if (auto collected = collect_items(row, s.items_); !collected) return collected;
  for (const LobItem& item : s.items_) write_item(item, s);
  return {};
}

std::expected<void, LoaderError> LobWriter::collect_items(std::vector<OptValue>& row, std::vector<LobItem>& items) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (!context.lob_flags[i] || !row[i]) continue;
    auto oid = next_oid(context.lob_oids);
    if (!oid) return std::unexpected(out_of_oids(std::move(oid.error())));
    const Value value = *row[i];
    row[i] = Value::oid(*oid);
    // The OID is spent even when the value is refused: the load stops anyway.
    if (!lob_kind(value.kind)) return std::unexpected(out_of_oids(LobOidError::unsupported_value_type(value)));
    LobItem item{*oid, value.content(), false};
    if (context.lob_bytes_limit && item.bytes.size() > *context.lob_bytes_limit) {
      push_too_large(*oid, item.bytes.size());
      item.bytes = {};
    }
    item.gzip = is_gzip(item.bytes);
    items.push_back(item);
  }
  return {};
}

void LobWriter::push_too_large(uint32_t oid, uint64_t size) {
  context.messages->push("Large object with OID = " + std::to_string(oid) + " is too large: " + std::to_string(size));
}

void LobWriter::write_item(const LobItem& item, LobScratch& s) {
  auto written = item.gzip ? write_gzip(item, s) : write_plain(item, s);
  if (written) return;
  context.messages->push("Large Object with OID = " + std::to_string(item.oid) +
                         " segment write failure, reason: " + error_report(*written.error()));
}

std::expected<void, ErrorPtr> LobWriter::write_plain(const LobItem& item, LobScratch& s) {
  uint64_t page_number = 0;
  for (size_t offset = 0; offset < item.bytes.size(); offset += kLobPageSize, ++page_number) {
    size_t length = std::min<size_t>(kLobPageSize, item.bytes.size() - offset);
    if (auto r = store_page(item.oid, page_number, item.bytes.subspan(offset, length), false, s); !r) return r;
  }
  return {};
}

std::expected<void, ErrorPtr> LobWriter::write_gzip(const LobItem& item, LobScratch& s) {
  Inflater& inflater = *s.inflater_;
  // The limit applies to what the object unpacks to, and an object over it
  // gets no pages. Data that may unpack past the limit is first unpacked only
  // to count its size (a small field can unpack to gigabytes); data that
  // cannot is stored at once.
  const auto& limit = context.lob_bytes_limit;
  if (limit && item.bytes.size() * kMaxInflateRatio > *limit) {
    if (auto started = inflater.start(item.bytes); !started)
      return std::unexpected(std::make_unique<GzipError>(std::move(started.error())));
    if (s.discard_.empty()) s.discard_.resize(kDiscardSize);
    std::optional<GzipError> failure;
    uint64_t unpacked = 0;
    for (size_t length = kDiscardSize; length == kDiscardSize && !failure;) {
      length = inflater.read(s.discard_, failure);
      unpacked += length;
    }
    if (unpacked > *limit) {
      // Broken data has no full size to tell: its own failure is the message.
      if (failure) return std::unexpected(std::make_unique<GzipError>(std::move(*failure)));
      push_too_large(item.oid, unpacked);
      return {};
    }
    // Within the limit: stored below, broken data included, as without one.
  }

  if (auto started = inflater.start(item.bytes); !started)
    return std::unexpected(std::make_unique<GzipError>(std::move(started.error())));
  std::optional<GzipError> failure;
  for (uint64_t page_number = 0;; ++page_number) {
    const size_t length = inflater.read(s.page_, failure);
    // What was decoded before a failure is kept, like every earlier page.
    if (length > 0) {
      auto stored = store_page(item.oid, page_number, std::span<const uint8_t>(s.page_.data(), length), true, s);
      if (!stored) return stored;
    }
    if (failure) return std::unexpected(std::make_unique<GzipError>(std::move(*failure)));
    if (length < kLobPageSize) return {};
  }
}

std::expected<void, ErrorPtr> LobWriter::store_page(uint32_t oid, uint64_t page_number, std::span<const uint8_t> data,
                                                    bool try_compress, LobScratch& s) {
  if (page_number >= kLobPageLimit) {
    return std::unexpected(loader_error(
        LoaderError::Kind::LobPageNumberOverflow,
        make_error<MessageError>("page number " + std::to_string(page_number) + " does not fit an integer")));
  }
  OptValue& data_value = tuple_values[2];
  data_value = Value::bytes_of(ValueKind::Bytea, data);
  if (try_compress) {
    // The payload lives in the scratch buffer until the next page: long enough
    // for the tuple to be copied into the page.
    auto payload = compress::compress(data, s.compressed_);
    if (payload && *payload) data_value = Value::bytes_of(ValueKind::ByteaCompressed, **payload);
  }
  tuple_values[0] = Value::oid(oid);
  tuple_values[1] = Value::integer(static_cast<int32_t>(page_number));
  const Tuple tuple(std::span<const OptValue>(tuple_values, kLobNatts));

  auto added = pages.add([&](RawPage& page) { return page.add_tuple(tuple, kLobNatts); });
  if (added) return {};
  return std::unexpected(std::make_unique<LoaderError>(std::move(added.error()).to_loader_error(kLobInsert)));
}

}  // namespace plank
