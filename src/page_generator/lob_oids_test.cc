/*
 * Tests the large-object OID generator and the code that builds one from configuration. The
 * generator tests pull every OID through drain: ranges are walked in the order given, inclusive at
 * both ends; a range whose start is above its end yields nothing; once exhausted, every call fails
 * and handed_out stops growing. A threaded case checks that concurrent callers never receive the
 * same OID. The BuildGenerator fixture writes YAML files into a temporary directory to check that
 * an inline list beats a file, that both range spellings parse, and the reports for unreadable
 * files.
 */
#include "page_generator/lob_oids.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace plank {
namespace {

namespace fs = std::filesystem;

// Every identifier the generator hands out, then the error that ended it.
std::vector<uint32_t> drain(LobOidGenerator& generator, std::string* end_message = nullptr) {
  std::vector<uint32_t> oids;
  // Ends only when next() fails, so the returned vector holds exactly the successes and the
  // failure's message is the last thing recorded.
  for (;;) {
    auto oid = generator.next();
    if (!oid) {
      if (end_message) *end_message = oid.error().message();
      return oids;
    }
    oids.push_back(*oid);
  }
}

TEST(LobOidGenerator, HandsOutRangesInOrderThenRunsOut) {
  struct Case {
    const char* name;
    std::vector<OidRange> ranges;
    std::vector<uint32_t> oids;
  };
  // The last case ends at 4294967295, the top of uint32_t: the generator must hand it out without
  // wrapping to 0 and then go on to the next range.
  const Case cases[] = {
      {"two ranges", {{100, 102}, {200, 200}}, {100, 101, 102, 200}},
      {"start above end is empty", {{50, 40}, {7, 8}}, {7, 8}},
      {"empty list", {}, {}},
      {"top of the oid space", {{4294967294u, 4294967295u}, {1, 1}}, {4294967294u, 4294967295u, 1}},
  };
  for (const Case& c : cases) {
    LobOidGenerator generator(c.ranges);
    std::string end;
    EXPECT_EQ(drain(generator, &end), c.oids) << c.name;
    EXPECT_EQ(end, "Out of free lob oids") << c.name;
    // Stays out once out, and failures are not counted.
    EXPECT_FALSE(generator.next()) << c.name;
    // Only successful calls count, so the extra failing call above must not raise handed_out.
    EXPECT_EQ(generator.handed_out(), c.oids.size()) << c.name;
  }
}

TEST(LobOidGenerator, AbsentGenerator) {
  auto oid = next_oid(nullptr);
  ASSERT_FALSE(oid);
  EXPECT_EQ(oid.error().kind(), LobOidError::Kind::LobOidGeneratorAbsent);
  EXPECT_EQ(oid.error().message(), "Lob Oid Generator not supplied");
}

TEST(LobOidGenerator, ConcurrentCallersNeverShareAnOid) {
  // 5000 OIDs from the first range, none from the reversed middle one, 5000 from the last: 10000
  // in all, which the three checks below rely on.
  LobOidGenerator generator({{1, 5000}, {9000, 8000}, {10000, 14999}});
  std::vector<std::vector<uint32_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& mine : taken) threads.emplace_back([&generator, &mine] { mine = drain(generator); });
  for (auto& t : threads) t.join();
  std::vector<uint32_t> all;
  for (const auto& mine : taken) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));  // each caller sees them ascending
    all.insert(all.end(), mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), 10000u);
  EXPECT_EQ(generator.handed_out(), 10000u);
  // A set as large as the list proves that no OID was handed to two threads.
  EXPECT_EQ(std::set<uint32_t>(all.begin(), all.end()).size(), 10000u);
}

// The message embeds the value's debug form, here Integer(5).
TEST(LobOidError, UnsupportedValueTypeUsesDebugForm) {
  EXPECT_EQ(LobOidError::unsupported_value_type(Value::integer(5)).message(),
            "Unsupported value type intedned for LOB: Integer(5)");
}

class BuildGenerator : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would make write create files relative to the working directory.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // Binary mode keeps the text byte for byte; the temporary stream is flushed and closed at the
    // end of this statement, before the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // The report of the build error; empty when a generator (or none) came back.
  static std::string build_error(const Config& config) {
    auto built = build_free_oids_generator(config);
    // The error is reached through a pointer-like handle, hence the dereference.
    return built ? std::string() : error_report(*built.error());
  }

  testing::TempDir tmp_;
  fs::path dir_;
};

TEST_F(BuildGenerator, NothingConfiguredGivesNoGenerator) {
  // With neither an inline list nor a file set, building succeeds but yields no generator.
  auto built = build_free_oids_generator(Config{});
  ASSERT_TRUE(built);
  EXPECT_FALSE(*built);
}

TEST_F(BuildGenerator, InlineListWinsOverFile) {
  Config config;
  config.lob_free_oids_vec = FreeOidsGenerator{{{100, 101}}};
  config.lob_free_oids = dir_ / "missing.yaml";  // would fail if opened
  auto built = build_free_oids_generator(config);
  ASSERT_TRUE(built) << error_report(*built.error());
  ASSERT_TRUE(*built);
  // The first dereference opens the expected, the second the generator handle inside it.
  EXPECT_EQ(drain(**built), (std::vector<uint32_t>{100, 101}));
}

TEST_F(BuildGenerator, ReadsRangesFromFileInBothForms) {
  Config config;
  // One range as a start/end map and one as a two-element sequence; the OIDs come out in file
  // order, not sorted.
  config.lob_free_oids = write("oids.yaml", "oids:\n  - {start: 300, end: 301}\n  - [10, 11]\n");
  auto built = build_free_oids_generator(config);
  ASSERT_TRUE(built) << error_report(*built.error());
  ASSERT_TRUE(*built);
  EXPECT_EQ(drain(**built), (std::vector<uint32_t>{300, 301, 10, 11}));
}

TEST_F(BuildGenerator, FileErrors) {
  struct Case {
    const char* name;
    std::string file;  // written unless empty name
    std::string contents;
    std::string report_start;
  };
  // Only the start of each report is compared, because the text after the last arrow comes from
  // the YAML or OS layer.
  const Case cases[] = {
      {"missing file", "", "", "Could not open Free LOB Oids file\nCaused by:\n  -> No such file or directory"},
      {"two documents", "two.yaml", "oids: []\n---\noids: []\n",
       "Could not read free LOB Oids config\nCaused by:\n  -> "},
      {"no document", "none.yaml", "", "Could not read free LOB Oids config\nCaused by:\n  -> "},
      {"wrong shape", "shape.yaml", "oids: 5\n", "Could not read free LOB Oids config\nCaused by:\n  -> "},
      {"not UTF-8", "latin1.yaml", "oids: []\n# caf\xe9\n",
       "Could not read Free LOB Oids config\nCaused by:\n  -> stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    Config config;
    // An empty file name means nothing is written, so the path points at a file that does not
    // exist.
    config.lob_free_oids = c.file.empty() ? dir_ / "missing.yaml" : write(c.file, c.contents);
    std::string report = build_error(config);
    EXPECT_EQ(report.substr(0, c.report_start.size()), c.report_start) << c.name << ": " << report;
  }
}

TEST_F(BuildGenerator, DirectoryIsAReadError) {
  Config config;
  config.lob_free_oids = dir_;
  // Opening a directory path succeeds, so the failure surfaces while reading and is reported as a
  // read error, not an open error.
  EXPECT_EQ(build_error(config), "Could not read Free LOB Oids config\nCaused by:\n  -> Is a directory (os error 21)");
}

}  // namespace
}  // namespace plank
