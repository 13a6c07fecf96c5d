#include "main/commands.h"

#include <unistd.h>

#include "log/log.h"
#include "page_generator/page_generator.h"
#include "place/place.h"
#include "sys/write_all.h"

namespace plank {

namespace {
constexpr uint64_t kServerSegmentPages = 131072;
}  // namespace

std::expected<void, Error> run_insert_values(const Config& config, const std::optional<std::filesystem::path>& data,
                                             const std::filesystem::path& out_dir) {
  // Other sizes are for tests and experiments: the server opens the next
  // segment only after 131072 pages and would not see the rest of the table.
  if (config.output.segment_size != kServerSegmentPages && log::enabled(log::Level::Warn, "plank"))
    log::write(log::Level::Warn, "plank",
               "output.segment_size is " + std::to_string(config.output.segment_size) +
                   " pages: the server reads segment files of 131072 pages only, so these files cannot be placed "
                   "as they are");
  auto messages = std::make_shared<DelayedMessages>();
  auto result = insert_values(config, data, out_dir, messages);
  if (!messages->empty()) {
    std::string report = messages->report() + "\n";
    const char* p = report.data();
    size_t left = report.size();
    while (left > 0) {
      ssize_t n = ::write(2, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // standard error is gone; the result still decides the status
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  return result;
}

std::expected<void, Error> run_place_files(const Config& config, const std::filesystem::path& out_dir,
                                           const std::filesystem::path& pgdata, std::optional<uint32_t> lob_node,
                                           bool move) {
  auto emit = [](std::string_view sql) -> std::expected<void, ErrorPtr> {
    if (int err = write_all(1, sql)) return std::unexpected(make_error<OsError>(err));
    return {};
  };
  auto placed = place_files(config, PlaceRequest{out_dir, pgdata, lob_node, move}, emit);
  if (!placed) return std::unexpected(Error::place_files(std::move(placed.error())));
  // Shown whatever the log filter: it asks the administrator to act.
  (void)write_all(2, std::string(kBypassedWalWarning) + "\n");
  return {};
}

}  // namespace plank
