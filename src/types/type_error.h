// TypeError: why a type string or a field's text could not be read.
#pragma once

#include <string>

#include "error/chain.h"
#include "types/pg_type.h"

namespace plank {

class TypeError final : public ErrorBase {
 public:
  enum class Kind { ParseValue, UnsupportedBoolIdentifier, PgTypeParse };

  // The field's text could not be read as `pgtype`; `source` says why.
  static TypeError parse_value(std::string value, PgType pgtype, ErrorPtr source) {
    TypeError e(Kind::ParseValue, std::move(value));
    e.pgtype_ = std::move(pgtype);
    e.source_ = std::move(source);
    return e;
  }
  static TypeError unsupported_bool_identifier(std::string identifier) {
    return TypeError(Kind::UnsupportedBoolIdentifier, std::move(identifier));
  }
  // `value` is the whole type string, `error` which step failed and how.
  static TypeError pg_type_parse(std::string value, std::string error) {
    TypeError e(Kind::PgTypeParse, std::move(value));
    e.error_ = std::move(error);
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& value() const { return value_; }
  const PgType& pgtype() const { return pgtype_; }
  const std::string& error() const { return error_; }

  std::string message() const override;
  const ErrorBase* cause() const override { return source_.get(); }

 private:
  TypeError(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}

  Kind kind_;
  std::string value_;  // the field's text, the identifier, or the type string
  PgType pgtype_;
  std::string error_;
  ErrorPtr source_;
};

}  // namespace plank
