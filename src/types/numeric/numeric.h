// Numeric columns: decimal text to the server's base-10000 numeric body.
//
// The conversion follows the server's numeric input (decimal string to
// base-10000 digits, rounding to a scale, precision check) with two
// deliberate differences: text after the number is ignored ("12abc" is 12),
// and the only special text is "NaN" in exactly that spelling.
//
// Body layout (16-bit words, little-endian):
//   NaN:   0xC000
//   short: 0x8000 | sign 0x2000 | dscale << 7 | weight sign 0x0040 | weight & 0x3F,
//          then the digits; used when dscale < 64 and -64 <= weight <= 63
//   long:  dscale | sign 0x4000, weight (signed), then the digits
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/chain.h"
#include "types/arena.h"
#include "types/pg_type.h"

namespace plank::numeric {

inline constexpr int kNBase = 10000;
inline constexpr int kDecDigits = 4;
inline constexpr int kHalfNBase = 5000;
inline constexpr int kMaxDScale = 0x3FFF;
inline constexpr int kMinWeight = -32768;
inline constexpr int kMaxWeight = 32767;
inline constexpr int kShortMaxDScale = 63;
inline constexpr int kShortMinWeight = -64;
inline constexpr int kShortMaxWeight = 63;
inline constexpr uint16_t kNanWord = 0xC000;

enum class NumericType : uint8_t { Positive, Negative, Nan };

// A stored numeric value. Zero and NaN have no digits and weight 0.
struct NumericData {
  std::vector<int16_t> digits;  // base 10000, most significant first, no leading/trailing 0
  uint16_t scale = 0;           // display scale
  int16_t weight = 0;           // power of 10000 of digits[0]
  NumericType numeric_type = NumericType::Positive;

  static NumericData nan() {
    NumericData d;
    d.numeric_type = NumericType::Nan;
    return d;
  }

  // Byte size of the body and the body itself (see the file comment).
  size_t body_size() const;
  void write_body(uint8_t* out) const;
  std::vector<uint8_t> body() const;

  bool operator==(const NumericData&) const = default;
};

// True when (scale, weight) fits the two-byte short header.
constexpr bool can_be_short(int64_t scale, int64_t weight) {
  return scale <= kShortMaxDScale && weight >= kShortMinWeight && weight <= kShortMaxWeight;
}

// The integer parser's failure for an exponent, with the messages of
// int_parse.h (and one for an empty exponent).
class IntegerError final : public ErrorBase {
 public:
  enum class Kind : uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };
  explicit IntegerError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const override;

 private:
  Kind kind_;
};

class NumericError final : public ErrorBase {
 public:
  enum class Kind : uint8_t {
    InvalidSyntax,
    ParseExponent,
    ValueOverflows,
    NumericFieldOverflow,
    DScaleTooBig,
    DScaleTooSmall,
    WeightTooBig,
    WeightTooSmall,
  };

  static NumericError invalid_syntax(std::string value);
  static NumericError parse_exponent(std::string value, IntegerError::Kind source);
  static NumericError value_overflows(int64_t exponent);
  static NumericError numeric_field_overflow(uint32_t precision, uint32_t scale, int64_t maxdigits);
  static NumericError dscale_too_big(int64_t dscale);
  static NumericError dscale_too_small(int64_t dscale);
  static NumericError weight_too_big(int64_t weight);
  static NumericError weight_too_small(int64_t weight);

  NumericError(NumericError&&) = default;
  NumericError& operator=(NumericError&&) = default;

  Kind kind() const { return kind_; }
  // InvalidSyntax: the whole text; ParseExponent: the exponent's text.
  const std::string& value() const { return value_; }
  // ValueOverflows: the exponent; DScale*: the scale; Weight*: the weight.
  int64_t number() const { return number_; }
  uint32_t precision() const { return precision_; }
  uint32_t scale() const { return scale_; }
  int64_t maxdigits() const { return number_; }

  std::string message() const override;
  const ErrorBase* cause() const override { return source_.get(); }

 private:
  explicit NumericError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string value_;
  int64_t number_ = 0;
  uint32_t precision_ = 0;
  uint32_t scale_ = 0;
  std::unique_ptr<IntegerError> source_;
};

// Converts the text of a field of a Numeric or NumericPS column into the
// numeric body as the server stores it (without the variable-length header).
// The body lives in `arena`. On failure the error is a NumericError.
// Typical values allocate nothing but the body in the arena.
std::expected<std::span<const uint8_t>, ErrorPtr> parse_numeric_body(std::string_view text, const PgType& type,
                                                                     Arena& arena);

// The same conversion returning the value itself (allocates its digit list).
// REQUIRES: type.kind is Numeric or NumericPS.
std::expected<NumericData, NumericError> parse_numeric(std::string_view text, const PgType& type);

}  // namespace plank::numeric
