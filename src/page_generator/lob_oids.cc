/*
 * Builds the free large-object OID generator and gives the messages of its errors. The generator
 * hands out ascending OIDs through its ranges in order, under a mutex shared by all workers.
 * build_free_oids_generator prefers the inline list, else reads the whole named file, checks it is
 * UTF-8 and parses it; with neither, there is no generator and next_oid reports it absent.
 */
#include "page_generator/lob_oids.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "types/utf8.h"

namespace plank {

std::string LobOidError::message() const {
  switch (kind_) {
    case Kind::OutOfFreeLobOids: return "Out of free lob oids";
    case Kind::LobOidGeneratorAbsent: return "Lob Oid Generator not supplied";
    case Kind::OpenFreeOidsFile: return "Could not open Free LOB Oids file";
    case Kind::ParseFreeLobOidsConf: return "Could not read free LOB Oids config";
    case Kind::ReadFreeLobOidsConf: return "Could not read Free LOB Oids config";
    case Kind::UnsupportedLobValueType: return "Unsupported value type intedned for LOB: " + value_;
  }
  return {};
}

std::expected<uint32_t, LobOidError> LobOidGenerator::next() {
  // Each call holds the mutex, so workers sharing the generator never receive the same OID.
  std::lock_guard lock(mutex_);
  while (!ranges_.empty()) {
    Range& first = ranges_.front();
    // A range whose start exceeds its end is dropped without handing anything out.
    if (first.next > first.end) {  // empty or used up
      ranges_.pop_front();
      continue;
    }
    // For a range {10, 12}: calls return 10, 11, 12; after 12, next becomes 13 and the range is
    // popped below.
    uint32_t oid = static_cast<uint32_t>(first.next++);
    if (first.next > first.end) ranges_.pop_front();
    // Counts only successful hand-outs; failures leave the count alone.
    ++handed_out_;
    return oid;
  }
  // With every range used up, each later call fails the same way.
  return std::unexpected(LobOidError(LobOidError::Kind::OutOfFreeLobOids));
}

uint64_t LobOidGenerator::handed_out() {
  std::lock_guard lock(mutex_);
  return handed_out_;
}

std::expected<uint32_t, LobOidError> next_oid(LobOidGenerator* generator) {
  // A null generator is an error here, not a reason to skip the value.
  if (!generator) return std::unexpected(LobOidError(LobOidError::Kind::LobOidGeneratorAbsent));
  return generator->next();
}

namespace {

// The whole file, read with the operating system's own error on failure (a
// directory opens but cannot be read: that is a read error, not an empty text).
std::expected<std::string, LobOidError> read_whole_file(const std::filesystem::path& path) {
  int fd;
  // open is retried while a signal interrupts it.
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(LobOidError(LobOidError::Kind::OpenFreeOidsFile, make_error<OsError>(errno)));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close can overwrite it.
      int code = errno;
      ::close(fd);
      return std::unexpected(LobOidError(LobOidError::Kind::ReadFreeLobOidsConf, make_error<OsError>(code)));
    }
    // A read of 0 bytes is end of file; the text may be empty.
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::expected<std::optional<LobOidGenerator>, ErrorPtr> build_free_oids_generator(const Config& config) {
  using Result = std::expected<std::optional<LobOidGenerator>, ErrorPtr>;
  // The inline list wins even when a file is also named; the in_place pair builds the generator
  // inside the optional inside the expected.
  if (config.lob_free_oids_vec) return Result(std::in_place, std::in_place, config.lob_free_oids_vec->oids);
  // Neither setting: success holding no generator.
  if (!config.lob_free_oids) return Result(std::in_place, std::nullopt);

  auto text = read_whole_file(*config.lob_free_oids);
  if (!text) return std::unexpected(std::make_unique<LobOidError>(std::move(text.error())));
  // The UTF-8 check runs before parsing and is reported as a read failure.
  if (!utf8::is_valid_utf8({reinterpret_cast<const uint8_t*>(text->data()), text->size()}))
    return std::unexpected(std::make_unique<LobOidError>(
        LobOidError::Kind::ReadFreeLobOidsConf, make_error<MessageError>("stream did not contain valid UTF-8")));
  auto parsed = parse_free_oids_text(*text);
  // The parser's error is kept as the cause under ParseFreeLobOidsConf.
  if (!parsed)
    return std::unexpected(
        std::make_unique<LobOidError>(LobOidError::Kind::ParseFreeLobOidsConf, std::move(parsed.error())));
  return Result(std::in_place, std::in_place, parsed->oids);
}

}  // namespace plank
