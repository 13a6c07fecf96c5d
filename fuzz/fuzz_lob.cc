// The large-object page writer fed gzip streams. The object's pages must
// pass check_page(), be numbered from 0 with 2048 bytes each but the last,
// and hold exactly what zlib decodes from the stream (members read one after
// another); a stream zlib cannot decode to its end must give a delayed
// message, and the pages before it must be a prefix of zlib's output.
#include <lz4.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "page_check.h"
#include "page_generator/lob.h"
#include "page_generator/lob_oids.h"

namespace plank::fuzz {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "large-object check failed: %s\n", what.c_str());
  std::abort();
}

// The top byte is widened before its shift so that a byte of 0x80 or more cannot overflow int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// zlib's reading of concatenated gzip members; false when it stops early.
bool reference_gunzip(std::span<const uint8_t> in, std::vector<uint8_t>& out, size_t limit) {
  // Each pass of the outer loop decodes one gzip member; 16 + MAX_WBITS makes inflate expect a
  // gzip wrapper.
  size_t pos = 0;
  while (pos < in.size()) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) fail("inflateInit2");
    z.next_in = const_cast<Bytef*>(in.data() + pos);
    z.avail_in = static_cast<uInt>(in.size() - pos);
    uint8_t buffer[4096];
    int rc;
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      rc = inflate(&z, Z_NO_FLUSH);
      // The chunk is appended before rc is tested, so the output from the final call is kept.
      out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (rc == Z_OK && out.size() <= limit);
    // Moves past the bytes inflate consumed, so the next member starts right after this one.
    pos = in.size() - z.avail_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return false;
  }
  return true;
}

// The object's data from its pages, in page-number order.
void read_page(const RawPage& page, uint32_t block, uint32_t oid, std::vector<std::vector<uint8_t>>& pages) {
  // finish() runs on a copy so the received page is left untouched; each tuple must then carry the
  // object's id at byte 24, its page number at byte 28 and the data column from byte 32.
  RawPage copy(0);
  std::memcpy(copy.bytes().data(), page.bytes().data(), kPageSize);
  if (auto done = copy.finish(block, true); !done) fail("finish: " + error_report(done.error()));
  const auto bytes = std::span<const uint8_t, kPageSize>(copy.bytes());
  if (std::string e = check_page(bytes, block, true); !e.empty()) fail(e);
  for (uint32_t i = 0; i < page_tuple_count(bytes); ++i) {
    auto t = page_tuple(bytes, i);
    if (t.size() < 33 || t[22] != 24 || (t[18] | (t[19] & 7) << 8) != kLobNatts || (t[20] & 1)) fail("tuple header");
    if (le32(t.data() + 24) != oid) fail("loid");
    // pages persists across calls, so page numbers must run 0, 1, 2 across all blocks.
    if (le32(t.data() + 28) != pages.size()) fail("pageno");
    const uint8_t* d = t.data() + 32;
    const size_t room = t.size() - 32;
    std::vector<uint8_t> data;
    // A one-byte header keeps the total length in its upper seven bits: room 11 needs d[0] of 23,
    // leaving 10 data bytes.
    if (d[0] & 1) {
      if ((d[0] >> 1) != room) fail("short header");
      data.assign(d + 1, d + room);
    } else {
      // A four-byte header keeps the length in its upper 30 bits: room 2052 needs 8208, leaving
      // 2048 plain bytes.
      const uint32_t header = le32(d);
      if ((header >> 2) != room) fail("long header");
      if ((header & 3) == 0) {
        data.assign(d + 4, d + room);
      } else {
        if ((header & 3) != 2 || room < 8 || le32(d + 4) >> 30 != 1) fail("compressed header");
        data.resize(le32(d + 4) & ((1u << 30) - 1));
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(d + 8), reinterpret_cast<char*>(data.data()),
                                    static_cast<int>(room - 8), static_cast<int>(data.size()));
        if (n != static_cast<int>(data.size())) fail("LZ4 payload");
        // Compressed data must take less room than the same data stored plainly with a four-byte
        // header.
        if (room - 4 >= data.size()) fail("compressed without gain");
      }
    }
    pages.push_back(std::move(data));
  }
}

}  // namespace
}  // namespace plank::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plank;
  using namespace plank::fuzz;
  // Keeps an object (and the run) small: the data unpack at most this far.
  constexpr size_t kLimit = 1 << 20;
  const std::span<const uint8_t> stream(data, size);
  // Only a stream starting with the gzip magic bytes is handed over for decompression.
  const bool gzip = size > 1 && data[0] == 0x1F && data[1] == 0x8B;

  DelayedMessages messages;
  WorkerContext context;
  context.messages = &messages;
  context.lob_bytes_limit = kLimit;
  auto [sender, receiver] = make_channel<RawPage>(1 << 20);
  PageSink sink(sender, 0);
  OptValue tuple_values[3];
  LobScratch scratch;
  LobWriter writer{context, sink, tuple_values, &scratch};
  const uint32_t oid = 77;
  writer.write_item(LobItem{oid, stream, gzip}, scratch);

  // Dropping the sender closes the channel, so the receive loop below ends once the queued pages
  // are drained.
  sender.reset();
  std::vector<std::vector<uint8_t>> pages;
  uint32_t block = 0;
  while (std::optional<RawPage> full = receiver.receive()) read_page(*full, block++, oid, pages);
  // A page still filling in the sink is read last, under the next block number.
  if (!sink.page().empty()) read_page(sink.page(), block, oid, pages);

  std::vector<uint8_t> stored;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].empty() || pages[i].size() > kLobPageSize) fail("page size");
    if (i + 1 < pages.size() && pages[i].size() != kLobPageSize) fail("short page before the last");
    stored.insert(stored.end(), pages[i].begin(), pages[i].end());
  }

  std::vector<uint8_t> want;
  bool complete = true;
  // A gzip object counts as complete only if zlib decodes every member and the result fits within
  // kLimit.
  if (gzip)
    complete = reference_gunzip(stream, want, kLimit) && want.size() <= kLimit;
  else
    want.assign(stream.begin(), stream.end());
  if (complete) {
    if (!messages.empty()) fail("a message for a sound object: " + messages.report());
    if (stored != want) fail("stored data differ from the object");
  } else {
    if (messages.size() != 1) fail("no message for a broken object");
    const size_t common = std::min(stored.size(), want.size());
    // Stored data may run at most one object page past zlib's output, and their common prefix must
    // match: with 5000 decoded bytes, 6144 stored bytes pass if the first 5000 agree, but 7200
    // fail.
    if (stored.size() > want.size() + kLobPageSize ||
        !std::equal(stored.begin(), stored.begin() + common, want.begin()))
      fail("stored data are not what zlib decodes");
  }
  return 0;
}
