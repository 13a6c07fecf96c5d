#include "page_generator/worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "types/pg_type.h"

namespace plank {
namespace {

uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A worker run on the calling thread over hand-built records; the pages it
// hands over are collected per relation.
class WorkerRun {
 public:
  explicit WorkerRun(std::vector<Column> columns) {
    context_.columns = std::move(columns);
    context_.lob_flags.assign(context_.columns.size(), false);
    context_.toast_ids = &toast_ids_;
    context_.messages = &messages_;
    context_.pool = &pool_;
  }

  WorkerContext& context() { return context_; }
  csv::RecordBatch& batch() { return batch_; }
  const DelayedMessages& messages() const { return messages_; }

  // Each record is a list of (text, quoted) fields.
  void add(std::vector<std::pair<std::string, bool>> fields, uint64_t line = 0) {
    batch_.begin_record({0, line, 0});
    for (const auto& [text, quoted] : fields) batch_.add_field(text, quoted);
    batch_.end_record();
  }

  std::expected<void, LoaderError> run() {
    auto [chunk_tx, chunk_rx] = make_channel<csv::Block>(1);
    auto [main_tx, main_rx] = make_channel<RawPage>(10000);
    auto [toast_tx, toast_rx] = make_channel<RawPage>(10000);
    auto [lob_tx, lob_rx] = make_channel<RawPage>(10000);
    EXPECT_TRUE(chunk_tx.send(csv::Block::of_records(std::move(batch_))));
    chunk_tx.reset();
    auto result =
        run_worker({std::move(chunk_rx), std::move(main_tx), std::move(toast_tx), std::move(lob_tx)}, context_);
    while (auto page = main_rx.try_receive()) main_pages.push_back(std::move(*page));
    while (auto page = toast_rx.try_receive()) toast_pages.push_back(std::move(*page));
    return result;
  }

  static size_t tuples(const std::vector<RawPage>& pages) {
    size_t n = 0;
    for (const RawPage& page : pages) n += page.tuple_count();
    return n;
  }

  std::vector<RawPage> main_pages;
  std::vector<RawPage> toast_pages;

 private:
  WorkerContext context_;
  ToastIdCounter toast_ids_;
  DelayedMessages messages_;
  BlockPool pool_;
  csv::RecordBatch batch_;
};

std::vector<Column> id_and_texts(int texts) {
  std::vector<Column> columns{{"id", PgType::of(PgTypeKind::Integer), true}};
  for (int i = 0; i < texts; ++i) columns.push_back({"t" + std::to_string(i), PgType::of(PgTypeKind::Text), false});
  return columns;
}

// Rows larger than a page less the fill factor's reserve, but small enough to
// stay inline, go onto a page of their own, as the server stores them; the
// rows that fit with the reserve keep it.
TEST(WorkerTest, RowsLargerThanThePageLessTheReserveAreStored) {
  for (uint64_t fill_factor : {50, 80, 90}) {
    WorkerRun run(id_and_texts(1));
    run.context().reserve = reserve_for_fill_factor(fill_factor);
    const size_t sizes[] = {100, 3000, 5000, 100, 7000, 8000, 6500, 200, 4000, 8100};
    int id = 0;
    for (size_t size : sizes) run.add({{std::to_string(++id), false}, {std::string(size, 'x'), false}});
    auto result = run.run();
    ASSERT_TRUE(result.has_value()) << "fill factor " << fill_factor << ": " << error_report(result.error());
    EXPECT_EQ(WorkerRun::tuples(run.main_pages), std::size(sizes)) << fill_factor;
    EXPECT_TRUE(run.toast_pages.empty());
    for (const RawPage& page : run.main_pages) {
      // A page either keeps the reserve or was nearly empty for its last tuple.
      uint32_t last = u32_at(page.bytes().data() + page.lower() - 4) >> 17;
      EXPECT_TRUE(page.free_space() >= page.reserve() || page.free_space() + align_up(last, 8) >= kNearlyEmptyFreeSpace)
          << "fill factor " << fill_factor;
    }
  }
}

// With threshold 0 every non-empty variable value of a row that needs TOAST
// goes out of line, but an empty one has no chunk to point at and stays.
TEST(WorkerTest, EmptyValuesStayInlineAtThresholdZero) {
  WorkerRun run(id_and_texts(4));
  run.context().toast_min_chunk = 0;
  run.context().toast_oid = 16400;
  run.add({{"1", false}, {"", true}, {std::string(9000, 'a'), false}, {"", true}, {"b", false}});
  auto result = run.run();
  ASSERT_TRUE(result.has_value()) << error_report(result.error());
  ASSERT_EQ(run.main_pages.size(), 1u);
  // chunks of the 9000 bytes (1996 * 4 + 1016) and the one of "b"
  EXPECT_EQ(WorkerRun::tuples(run.toast_pages), 6u);

  const RawPage& page = run.main_pages[0];
  const uint8_t* bytes = page.bytes().data();
  uint32_t lp = u32_at(bytes + kPageHeaderSize);
  const uint8_t* data = bytes + (lp & 0x7FFF) + 24;
  // id, "" inline, pointer, "" inline, pointer
  EXPECT_EQ(lp >> 17, 24u + 4 + 1 + 18 + 1 + 18);
  EXPECT_EQ(data[4], 0x03);
  EXPECT_EQ(data[5], 0x01);
  EXPECT_EQ(u32_at(data + 5 + 6), 9000u);
  EXPECT_EQ(data[23], 0x03);
  EXPECT_EQ(data[24], 0x01);
  EXPECT_EQ(u32_at(data + 24 + 6), 1u);
}

// With compression, a value that shrinks goes out of line as the server
// stores a compressed one: the pointer carries the payload's size with LZ4 in
// its top bits, and the chunks hold the payload, compression word first. A
// value that does not shrink is stored as without compression.
TEST(WorkerTest, CompressedValuesGoOutOfLineAsTheirPayload) {
  WorkerRun run(id_and_texts(2));
  run.context().toast_oid = 16400;
  run.context().compress_external = true;
  std::string words, noise;
  uint32_t x = 1;
  while (words.size() < 9000) {
    x = x * 1103515245u + 12345u;
    words += std::string(x >> 28 & 1 ? "alpha " : "omega ") + std::to_string(x >> 20 & 63) + " ";
  }
  words.resize(9000);
  for (int i = 0; i < 3000; ++i) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>('!' + (x >> 16) % 90);
  }
  run.add({{"1", false}, {words, false}, {noise, false}});
  auto result = run.run();
  ASSERT_TRUE(result.has_value()) << error_report(result.error());
  ASSERT_EQ(run.main_pages.size(), 1u);
  const uint8_t* bytes = run.main_pages[0].bytes().data();
  const uint8_t* data = bytes + (u32_at(bytes + kPageHeaderSize) & 0x7FFF) + 24;
  // id, then the two pointers
  const uint32_t extinfo = u32_at(data + 4 + 6);
  EXPECT_EQ(u32_at(data + 4 + 2), 9004u);
  EXPECT_EQ(extinfo >> 30, 1u);
  const uint32_t payload = extinfo & ((1u << 30) - 1);
  EXPECT_LT(payload, 9000u / 2);
  EXPECT_EQ(u32_at(data + 22 + 2), 3004u);
  EXPECT_EQ(u32_at(data + 22 + 6), 3000u);
  // Chunks: the payload's, then the 3000 bytes' two.
  const size_t payload_chunks = (payload + kToastMaxChunkSize - 1) / kToastMaxChunkSize;
  EXPECT_EQ(WorkerRun::tuples(run.toast_pages), payload_chunks + 2);
  const uint8_t* toast = run.toast_pages[0].bytes().data();
  const uint8_t* first_chunk = toast + (u32_at(toast + kPageHeaderSize) & 0x7FFF);
  EXPECT_EQ(u32_at(first_chunk + 32) >> 2, 4u + std::min<uint64_t>(payload, kToastMaxChunkSize));  // 4-byte header
  EXPECT_EQ(u32_at(first_chunk + 36), 9000u | 1u << 30);
}

// A record whose field the reader could not keep (its value would be over the
// server's size limit) is skipped with a delayed message; the rows around it
// are stored. The reader's limit is lowered so the field can stay small.
TEST(WorkerTest, RecordWithOversizeFieldIsSkippedWithAMessage) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const std::string csv = "id;body;note\n1;a;x\n2;" + std::string(50, 'b') + ";y\n3;c;z\n";
  ASSERT_EQ(write(pipe_fds[1], csv.data(), csv.size()), static_cast<ssize_t>(csv.size()));
  close(pipe_fds[1]);
  csv::Limits limits;
  limits.max_field = 20;
  limits.keep_field = 20;
  csv::CsvReader reader =
      csv::CsvReader::adopt_fd(pipe_fds[0], csv::Dialect{}, csv::CsvReader::kReadBufferSize, limits);

  WorkerRun run(id_and_texts(2));
  csv::RecordBatch& batch = run.batch();
  auto read = reader.read_raw_up_to(batch, 10);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(batch.size(), 3u);
  ASSERT_TRUE(batch.record(1).oversize().has_value());

  auto result = run.run();
  ASSERT_TRUE(result.has_value()) << error_report(result.error());
  EXPECT_EQ(WorkerRun::tuples(run.main_pages), 2u);
  ASSERT_EQ(run.messages().size(), 1u);
  EXPECT_EQ(run.messages().report(),
            "Reporting 1 delayed messages:\n"
            "Too large field #1 (text, 50 bytes) of a tuple {\n"
            "\t field #0, integer, 4 bytes: [2, 0, 0, 0]\n"
            "\tNULL\n"
            "\t field #2, text, 1 bytes: [121]\n"
            "}\n\n");
}

}  // namespace
}  // namespace plank
