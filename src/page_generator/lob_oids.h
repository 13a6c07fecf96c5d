// The free large-object identifiers: ranges from the configuration (inline or
// in their own YAML file), handed out one at a time to the workers.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "error/chain.h"
#include "types/value.h"

namespace plank {

class LobOidError final : public ErrorBase {
 public:
  enum class Kind : uint8_t {
    OutOfFreeLobOids,
    LobOidGeneratorAbsent,
    OpenFreeOidsFile,
    ParseFreeLobOidsConf,
    ReadFreeLobOidsConf,
    UnsupportedLobValueType,
  };

  explicit LobOidError(Kind kind, ErrorPtr source = nullptr) : kind_(kind), source_(std::move(source)) {}
  static LobOidError unsupported_value_type(const Value& value) {
    LobOidError e(Kind::UnsupportedLobValueType);
    e.value_ = debug_form(value);
    return e;
  }

  Kind kind() const { return kind_; }
  std::string message() const override;
  const ErrorBase* cause() const override { return source_.get(); }

 private:
  Kind kind_;
  ErrorPtr source_;
  std::string value_;  // debug form of the offending value
};

class LobOidGenerator {
 public:
  explicit LobOidGenerator(const std::vector<OidRange>& ranges) {
    for (const OidRange& r : ranges) ranges_.push_back({r.start, r.end});
  }
  LobOidGenerator(LobOidGenerator&& other) noexcept
      : ranges_(std::move(other.ranges_)), handed_out_(other.handed_out_) {}

  // The next free identifier, in ascending order through each range and the
  // ranges in their order; OutOfFreeLobOids when all are used.
  std::expected<uint32_t, LobOidError> next();
  // How many identifiers next() has returned: one per large object written.
  uint64_t handed_out();

 private:
  struct Range {
    uint64_t next;  // 64 bits so that an end of 4294967295 can be passed
    uint64_t end;
  };
  std::mutex mutex_;
  std::deque<Range> ranges_;
  uint64_t handed_out_ = 0;
};

// lob_free_oids_vec, else the file named by lob_free_oids, else no generator.
std::expected<std::optional<LobOidGenerator>, ErrorPtr> build_free_oids_generator(const Config& config);

// next() of the generator, or LobOidGeneratorAbsent without one.
std::expected<uint32_t, LobOidError> next_oid(LobOidGenerator* generator);

}  // namespace plank
