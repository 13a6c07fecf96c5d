#include "main/commands.h"

#include <unistd.h>

#include "data_source/csv/validate.h"
#include "log/log.h"
#include "page_generator/page_generator.h"

namespace plank {

namespace {
constexpr uint64_t kServerSegmentPages = 131072;
}  // namespace

std::expected<void, Error> run_validate(const Config& config, const std::optional<std::filesystem::path>& data) {
  return validate(config, data);
}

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
    std::string report = report_delayed_messages(*messages) + "\n";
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

}  // namespace plank
