/*
 * Converts the text of a numeric field into the server's base-10000 numeric body, or into a
 * NumericData value. parse_numeric_body first tries plain_body, a fast path for short plain
 * decimals that writes the body straight into the arena. Every other text, "NaN" aside, takes the
 * general path. parse_text fills a Var whose digits sit in a DigitBuffer. For numeric(p,s),
 * apply_precision_scale then rounds and checks the precision, and finish checks the format's
 * limits. body_size_of and write_body_of then encode the Var. Failures travel as a small Outcome,
 * and make_error_of turns one into a NumericError only once a failure is certain.
 */
#include "types/numeric/numeric.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "types/int_parse.h"

namespace plank::numeric {

// ---------------------------------------------------------------------------
// Errors

std::string IntegerError::message() const {
  switch (kind_) {
    case Kind::Empty: return "cannot parse integer from empty string";
    case Kind::InvalidDigit: return "invalid digit found in string";
    case Kind::PosOverflow: return "number too large to fit in target type";
    case Kind::NegOverflow: return "number too small to fit in target type";
  }
  // Every listed kind returns inside the switch; this is reached only for a kind_ outside the
  // enumerators.
  return {};
}

NumericError NumericError::invalid_syntax(std::string value) {
  NumericError e(Kind::InvalidSyntax);
  e.value_ = std::move(value);
  return e;
}

// The integer error becomes source_, which cause() returns, so an error chain shows the integer
// parser's message after this one.
NumericError NumericError::parse_exponent(std::string value, IntegerError::Kind source) {
  NumericError e(Kind::ParseExponent);
  e.value_ = std::move(value);
  e.source_ = std::make_unique<IntegerError>(source);
  return e;
}

NumericError NumericError::value_overflows(int64_t exponent) {
  NumericError e(Kind::ValueOverflows);
  e.number_ = exponent;
  return e;
}

// maxdigits is kept in number_, where both number() and maxdigits() read it.
NumericError NumericError::numeric_field_overflow(uint32_t precision, uint32_t scale, int64_t maxdigits) {
  NumericError e(Kind::NumericFieldOverflow);
  e.precision_ = precision;
  e.scale_ = scale;
  e.number_ = maxdigits;
  return e;
}

NumericError NumericError::dscale_too_big(int64_t dscale) {
  NumericError e(Kind::DScaleTooBig);
  e.number_ = dscale;
  return e;
}

NumericError NumericError::dscale_too_small(int64_t dscale) {
  NumericError e(Kind::DScaleTooSmall);
  e.number_ = dscale;
  return e;
}

NumericError NumericError::weight_too_big(int64_t weight) {
  NumericError e(Kind::WeightTooBig);
  e.number_ = weight;
  return e;
}

NumericError NumericError::weight_too_small(int64_t weight) {
  NumericError e(Kind::WeightTooSmall);
  e.number_ = weight;
  return e;
}

std::string NumericError::message() const {
  const std::string n = std::to_string(number_);
  switch (kind_) {
    case Kind::InvalidSyntax: return "invalid syntax \"" + value_ + "\"";
    case Kind::ParseExponent: return "Cannot parse exponent \"" + value_ + "\"";
    case Kind::ValueOverflows: return "Value overflows numeric format " + n;
    // For numeric(5,2) number_ is 3 and the bound reads "10^3"; for numeric(2,2) it is 0 and reads
    // "1".
    case Kind::NumericFieldOverflow:
      // The server shows 10^0 as 1.
      return "Numeric field overflow: A field with precision " + std::to_string(precision_) + ", scale " +
             std::to_string(scale_) + " must round to an absolute value less than " +
             (number_ != 0 ? "10^" + n : std::string("1")) + ".";
    case Kind::DScaleTooBig: return "Scale overflows for numeric format " + n;
    case Kind::DScaleTooSmall: return "Scale underlows for numeric format " + n;
    case Kind::WeightTooBig: return "Weight overflows for numeric format " + n;
    case Kind::WeightTooSmall: return "Weight underlows for numeric format " + n;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Body

namespace {

// Low byte first, so kNanWord 0xC000 is written as the bytes 00 C0.
inline void put_word(uint8_t* out, uint16_t word) {
  out[0] = static_cast<uint8_t>(word);
  out[1] = static_cast<uint8_t>(word >> 8);
}

// For 12.5 (digits {12, 5000}, weight 0, dscale 1) the short header fits, so the size is 2 + 2*2 =
// 6 bytes.
size_t body_size_of(bool nan, int64_t scale, int64_t weight, size_t ndigits) {
  if (nan) return 2;
  return (can_be_short(scale, weight) ? 2 : 4) + 2 * ndigits;
}

// REQUIRES: scale and weight within the format's limits (checked by finish).
void write_body_of(uint8_t* out, NumericType type, int64_t scale, int64_t weight, const int16_t* digits,
                   size_t ndigits) {
  if (type == NumericType::Nan) {
    put_word(out, kNanWord);
    return;
  }
  const bool negative = type == NumericType::Negative;
  if (can_be_short(scale, weight)) {
    // For -12.5 with dscale 1 and weight 0 the header is 0x8000 | 0x2000 | 0x0080 = 0xA080.
    uint16_t header = 0x8000;
    if (negative) header |= 0x2000;
    header |= static_cast<uint16_t>(scale << 7);
    // A negative weight keeps only its low six bits in two's complement, so weight -1 gives 0x0040
    // | 0x3F.
    if (weight < 0) header |= 0x0040;
    header |= static_cast<uint16_t>(weight & 0x003F);
    put_word(out, header);
    out += 2;
  } else {
    // dscale fits the 14 bits because finish limits it to kMaxDScale; the weight word is the
    // 16-bit two's complement of a value finish kept within int16.
    put_word(out, static_cast<uint16_t>((scale & 0x3FFF) | (negative ? 0x4000 : 0)));
    put_word(out + 2, static_cast<uint16_t>(static_cast<int16_t>(weight)));
    out += 4;
  }
  // Each base-10000 digit lies in 0..9999, so it fits one word as is.
  for (size_t i = 0; i < ndigits; ++i) put_word(out + 2 * i, static_cast<uint16_t>(digits[i]));
}

}  // namespace

size_t NumericData::body_size() const {
  return body_size_of(numeric_type == NumericType::Nan, scale, weight, digits.size());
}

void NumericData::write_body(uint8_t* out) const {
  write_body_of(out, numeric_type, scale, weight, digits.data(), digits.size());
}

// The vector is sized by body_size first because write_body writes exactly that many bytes and no
// more.
std::vector<uint8_t> NumericData::body() const {
  std::vector<uint8_t> out(body_size());
  write_body(out.data());
  return out;
}

// ---------------------------------------------------------------------------
// Conversion

namespace {

enum class Fail : uint8_t {
  None,
  InvalidSyntax,
  ParseExponent,
  ValueOverflows,
  FieldOverflow,
  DScaleTooBig,
  DScaleTooSmall,
  WeightTooBig,
  WeightTooSmall,
};

// What went wrong, cheap to return; the NumericError is built from it only
// when the caller needs one.
struct Outcome {
  Fail fail = Fail::None;
  // Read only when fail is ParseExponent; elsewhere it keeps its default.
  IntegerError::Kind int_kind = IntegerError::Kind::Empty;
  int64_t number = 0;       // exponent, maxdigits, dscale or weight
  size_t exponent_pos = 0;  // ParseExponent: offset of the exponent text
};

// Base-10000 digit storage: inline for typical values, heap only for texts
// with more than ~150 digits. Sized from the text, never from an exponent.
class DigitBuffer {
 public:
  DigitBuffer() = default;
  DigitBuffer(const DigitBuffer&) = delete;
  DigitBuffer& operator=(const DigitBuffer&) = delete;

  // Up to kInline slots come from the inline array. A larger request allocates uninitialised heap
  // storage and replaces any earlier heap block, so pointers from a previous call must not be
  // kept; each conversion calls get only once.
  int16_t* get(size_t n) {
    if (n <= kInline) return inline_;
    heap_ = std::make_unique_for_overwrite<int16_t[]>(n);
    return heap_.get();
  }

 private:
  static constexpr size_t kInline = 40;
  int16_t inline_[kInline];
  std::unique_ptr<int16_t[]> heap_;
};

// The unbounded working form. digits[-1] is always writable and holds 0, so
// a rounding carry out of the first digit has somewhere to go.
struct Var {
  bool negative = false;
  // Power of 10000 of digits[0]; it may go outside int16 range until finish checks it.
  int64_t weight = 0;
  int64_t dscale = 0;
  // Points into a DigitBuffer or a local array and owns nothing.
  int16_t* digits = nullptr;
  int64_t ndigits = 0;
};

// The subtraction wraps to a large unsigned value for any character below '0', so one comparison
// checks both ends: '/' gives 255.
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// A 64-bit integer: optional sign, at least one digit, nothing else; the
// first offending character decides the error.
bool parse_exponent(const char* p, const char* end, int64_t& out, IntegerError::Kind& error) {
  using K = IntegerError::Kind;
  // An empty exponent ("1e") is reported as Empty before the integer parser is called.
  if (p == end) {
    error = K::Empty;
    return false;
  }
  // All the text after the 'e' must form the integer, so trailing characters fail here. Text after
  // the mantissa, by contrast, is ignored when no exponent follows.
  const auto parsed = parse_int<int64_t>({reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(end - p)});
  switch (parsed.errc) {
    case IntParseErrc::Ok: out = parsed.value; return true;
    case IntParseErrc::InvalidDigit: error = K::InvalidDigit; return false;
    case IntParseErrc::PosOverflow: error = K::PosOverflow; return false;
    case IntParseErrc::NegOverflow: error = K::NegOverflow; return false;
  }
  return false;
}

// Leading zero digits are dropped by moving the pointer and lowering the weight, and trailing
// zeros by shortening. For {0, 12, 5000, 0} with weight 1 this leaves {12, 5000} with weight 0. An
// all-zero value becomes weight 0 and positive, so "-0" is stored as 0.
void strip(Var& v) {
  while (v.ndigits > 0 && v.digits[0] == 0) {
    ++v.digits;
    --v.ndigits;
    --v.weight;
  }
  while (v.ndigits > 0 && v.digits[v.ndigits - 1] == 0) --v.ndigits;
  if (v.ndigits == 0) {
    v.weight = 0;
    v.negative = false;
  }
}

Outcome parse_text(std::string_view text, DigitBuffer& buffer, Var& v) {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p != end && (*p == '+' || *p == '-')) {
    v.negative = *p == '-';
    ++p;
  }
  bool have_point = false;
  if (p != end && *p == '.') {
    have_point = true;
    ++p;
  }
  // At least one digit must follow the sign and any leading point: "", "+", "." and "e5" fail,
  // while ".5" and "5." pass.
  if (p == end || !is_digit(*p)) return {Fail::InvalidSyntax};

  const char* const digits_begin = p;
  int64_t int_digits = 0;
  int64_t frac_digits = 0;
  // A second point is a syntax error; the first character that is neither a digit nor a point ends
  // the number.
  for (; p != end; ++p) {
    if (is_digit(*p)) {
      ++(have_point ? frac_digits : int_digits);
    } else if (*p == '.') {
      if (have_point) return {Fail::InvalidSyntax};
      have_point = true;
    } else {
      break;
    }
  }
  const char* const digits_end = p;
  // Decimal weight of the first written digit: "123.45" gives dweight 2 and dscale 2, and ".5"
  // gives dweight -1. Leading zeros count here and are removed later by strip.
  int64_t dweight = std::min<int64_t>(int_digits - 1, INT32_MAX);
  int64_t dscale = std::min<int64_t>(frac_digits, INT32_MAX);

  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    Outcome out;
    int64_t exponent = 0;
    if (!parse_exponent(p, end, exponent, out.int_kind)) {
      out.fail = Fail::ParseExponent;
      out.exponent_pos = static_cast<size_t>(p - text.data());
      return out;
    }
    // The server's bound keeps dweight and dscale within int range.
    if (exponent > INT_MAX / 2 - 1 || exponent < -(INT_MAX / 2 - 1)) {
      out.fail = Fail::ValueOverflows;
      out.number = exponent;
      return out;
    }
    dweight += exponent;
    // An exponent moves the point: "1.5e3" gives dweight 3 and dscale max(1 - 3, 0) = 0.
    dscale = std::max<int64_t>(dscale - exponent, 0);
  }
  // Anything else after the number is ignored on purpose.

  const int64_t weight = dweight >= 0 ? (dweight + kDecDigits) / kDecDigits - 1 : -((-dweight - 1) / kDecDigits + 1);
  // Count of decimal zeros placed before the first digit so that groups line up with base-10000
  // places. For "123.45": weight 0, offset 4 - 3 = 1, ndigits (5 + 1 + 3) / 4 = 2, which yields
  // {123, 4500}. For ".05": weight -1, offset 0, which yields {500}.
  const int64_t offset = (weight + 1) * kDecDigits - (dweight + 1);
  const int64_t ndec = int_digits + frac_digits;
  const int64_t ndigits = (ndec + offset + kDecDigits - 1) / kDecDigits;

  // The extra front slot, zeroed, becomes digits[-1], where round_to_scale can place a carry.
  int16_t* const slots = buffer.get(static_cast<size_t>(ndigits) + 1);
  slots[0] = 0;
  int16_t* out = slots + 1;
  int acc = 0;
  int64_t filled = offset;  // leading zeros that align the first group
  for (const char* q = digits_begin; q != digits_end; ++q) {
    if (*q == '.') continue;
    acc = acc * 10 + (*q - '0');
    if (++filled == kDecDigits) {
      *out++ = static_cast<int16_t>(acc);
      acc = 0;
      filled = 0;
    }
  }
  // The last group is the low-order part, so the missing places are zeros on its right: "45"
  // becomes 4500.
  if (filled != 0) {
    for (; filled < kDecDigits; ++filled) acc *= 10;
    *out++ = static_cast<int16_t>(acc);
  }

  v.digits = slots + 1;
  v.ndigits = ndigits;
  v.weight = weight;
  v.dscale = dscale;
  strip(v);
  return {};
}

// Rounds half away from zero to `scale` decimal places.
void round_to_scale(Var& v, int64_t scale) {
  v.dscale = scale;
  // Example: {123, 4500} with weight 0 and scale 1 gives di 5, keep 2 and di % 4 = 1. pow10 is
  // then 1000 and the dropped 500 rounds up, giving {123, 5000}, which is 123.5.
  int64_t di = (v.weight + 1) * kDecDigits + scale;  // decimal digits wanted
  // di < 0 means the value is below 10^-(scale+1), less than half a unit of the last kept place,
  // so it rounds to zero.
  if (di < 0) {
    v.ndigits = 0;
    v.weight = 0;
    v.negative = false;
    return;
  }
  const int64_t keep = (di + kDecDigits - 1) / kDecDigits;
  di %= kDecDigits;  // decimal digits to keep in the last kept digit, 0 = all
  // With no places beyond the kept ones there is nothing to drop or round.
  if (!(keep < v.ndigits || (keep == v.ndigits && di > 0))) return;

  int16_t* const d = v.digits;
  v.ndigits = keep;
  int64_t i = keep;
  int carry = 0;
  if (di == 0) {
    // Whole digits are kept, so the first dropped digit decides; it exists because keep < ndigits
    // here.
    carry = d[i] >= kHalfNBase ? 1 : 0;
  } else {
    static constexpr int kRoundPowers[4] = {0, 1000, 100, 10};
    // pow10 is one unit of the last kept decimal place in that digit, 10^(4 - di); half of it or
    // more in the dropped part adds that unit.
    int pow10 = kRoundPowers[di];
    --i;
    const int extra = d[i] % pow10;
    d[i] = static_cast<int16_t>(d[i] - extra);
    if (extra >= pow10 / 2) {
      pow10 += d[i];
      if (pow10 >= kNBase) {
        pow10 -= kNBase;
        carry = 1;
      }
      d[i] = static_cast<int16_t>(pow10);
    }
  }
  while (carry != 0) {
    --i;  // reaches -1 only when the carry leaves the first digit
    carry += d[i];
    if (carry >= kNBase) {
      d[i] = static_cast<int16_t>(carry - kNBase);
      carry = 1;
    } else {
      d[i] = static_cast<int16_t>(carry);
      carry = 0;
    }
  }
  // The carry went into digits[-1], so the value gained a leading digit. For 9999.5 at scale 0:
  // {9999, 5000} becomes {1, 0} with weight 1, which is 10000. The slot exists for Vars built by
  // parse_text.
  if (i < 0) {
    --v.digits;
    ++v.ndigits;
    ++v.weight;
  }
}

Outcome apply_precision_scale(Var& v, uint32_t precision, uint32_t scale) {
  round_to_scale(v, scale);
  // Rounding can leave zero digits at either end, and the check below relies on digits[0] being
  // non-zero.
  strip(v);
  const int64_t maxdigits = static_cast<int64_t>(precision) - static_cast<int64_t>(scale);
  // (weight + 1) * 4 counts integer places including leading zeros of the first digit. For
  // numeric(5,2), 1234.5 gives 4 > 3 and digit 1234 removes none, so it overflows; 123.45 drops to
  // 3 and passes.
  int64_t ddigits = (v.weight + 1) * kDecDigits;
  if (ddigits <= maxdigits) return {};
  for (int64_t i = 0; i < v.ndigits; ++i) {
    const int dig = v.digits[i];
    if (dig != 0) {
      // Leading decimal zeros of the first non-zero digit do not count.
      if (dig < 10) {
        ddigits -= 3;
      } else if (dig < 100) {
        ddigits -= 2;
      } else if (dig < 1000) {
        ddigits -= 1;
      }
      if (ddigits > maxdigits) return {Fail::FieldOverflow, {}, maxdigits};
      break;
    }
    ddigits -= kDecDigits;
  }
  return {};
}

Outcome finish(const Var& v) {
  // dscale is negative only when the column's scale, read as int32 in convert, is; parsing itself
  // never yields a negative scale.
  if (v.dscale < 0) return {Fail::DScaleTooSmall, {}, v.dscale};
  // 0x3FFF is the most the 14-bit scale field of the long header holds; the weight must fit its
  // signed 16-bit word.
  if (v.dscale > kMaxDScale) return {Fail::DScaleTooBig, {}, v.dscale};
  if (v.weight < kMinWeight) return {Fail::WeightTooSmall, {}, v.weight};
  if (v.weight > kMaxWeight) return {Fail::WeightTooBig, {}, v.weight};
  return {};
}

// Text to checked working form. REQUIRES: text != "NaN".
Outcome convert(std::string_view text, const PgType& type, DigitBuffer& buffer, Var& v) {
  Outcome out = parse_text(text, buffer, v);
  if (out.fail != Fail::None) return out;
  // Rounding comes before finish, so a value whose scale parses too large can still pass once the
  // column's scale replaces it.
  if (type.kind == PgTypeKind::NumericPS) {
    out = apply_precision_scale(v, type.precision, type.scale);
    if (out.fail != Fail::None) return out;
    // The column's scale is what gets stored, read as a signed int.
    v.dscale = static_cast<int32_t>(type.scale);
  }
  return finish(v);
}

NumericError make_error_of(const Outcome& out, std::string_view text, const PgType& type) {
  switch (out.fail) {
    case Fail::None:
    case Fail::InvalidSyntax: break;
    case Fail::ParseExponent:
      // The stored text runs from the exponent's first character to the end of the field.
      return NumericError::parse_exponent(std::string(text.substr(out.exponent_pos)), out.int_kind);
    case Fail::ValueOverflows: return NumericError::value_overflows(out.number);
    case Fail::FieldOverflow: return NumericError::numeric_field_overflow(type.precision, type.scale, out.number);
    case Fail::DScaleTooBig: return NumericError::dscale_too_big(out.number);
    case Fail::DScaleTooSmall: return NumericError::dscale_too_small(out.number);
    case Fail::WeightTooBig: return NumericError::weight_too_big(out.number);
    case Fail::WeightTooSmall: return NumericError::weight_too_small(out.number);
  }
  return NumericError::invalid_syntax(std::string(text));
}

// The usual field, "[+-]digits[.digits]" with no leading zero (a lone "0"
// aside), up to 18 integer and 16 fraction digits, and for numeric(p,s) no
// more fraction digits than s and no more integer digits than p - s, so that
// nothing rounds or overflows: its digit groups come straight from two
// integers read a word at a time, instead of the general digit-by-digit path.
// The result is the general path's exactly; false leaves every other text
// (and every failure) to it.
bool plain_body(std::string_view text, const PgType& type, Arena& arena, std::span<const uint8_t>& body) {
  const char* p = text.data();
  const char* const end = p + text.size();
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  const char* const int_begin = p;
  while (p != end && is_digit(*p)) ++p;
  const size_t int_digits = static_cast<size_t>(p - int_begin);
  // Texts with no integer digits (".5", "NaN"), over 18 integer digits, or a leading zero such as
  // "007" go to the general path.
  if (int_digits == 0 || int_digits > 18 || (int_digits > 1 && *int_begin == '0')) return false;
  const char* frac_begin = p;
  size_t frac_digits = 0;
  // Only a point followed by digits up to the end may follow; "5." passes with no fraction, while
  // an exponent or trailing text is rejected.
  if (p != end) {
    if (*p != '.') return false;
    frac_begin = ++p;
    while (p != end && is_digit(*p)) ++p;
    if (p != end) return false;
    frac_digits = static_cast<size_t>(p - frac_begin);
    if (frac_digits > 16) return false;
  }
  uint64_t whole = 0, fraction = 0;
  plank::detail::digits_value(reinterpret_cast<const uint8_t*>(int_begin), int_digits, whole);
  if (frac_digits != 0)
    plank::detail::digits_value(reinterpret_cast<const uint8_t*>(frac_begin), frac_digits, fraction);
  // An integer part of 0 uses no places of p - s, so "0.12" fits numeric(2,2).
  const size_t significant = whole == 0 ? 0 : int_digits;
  int64_t dscale = static_cast<int64_t>(frac_digits);
  if (type.kind == PgTypeKind::NumericPS) {
    if (type.scale > type.precision || frac_digits > type.scale || significant > type.precision - type.scale)
      return false;
    // The column's scale is stored even when fewer fraction digits were written: "1.5" in
    // numeric(5,2) gets dscale 2.
    dscale = type.scale;
  }

  // Groups of four decimal digits, aligned at the point, most significant
  // first; then the general path's strip() drops zero groups at both ends.
  int16_t groups[10];
  const size_t int_groups = (int_digits + kDecDigits - 1) / kDecDigits;
  // Groups are filled from the least significant end: whole 123456 with 6 digits gives groups {12,
  // 3456}.
  for (size_t i = int_groups; i-- > 0; whole /= kNBase) groups[i] = static_cast<int16_t>(whole % kNBase);
  const size_t frac_groups = (frac_digits + kDecDigits - 1) / kDecDigits;
  static constexpr uint64_t kPad[kDecDigits] = {1, 1000, 100, 10};
  // Pads the fraction on the right to whole groups: "1.05" gives 5 * 100 = 500, one group 0500; a
  // multiple of four digits is multiplied by 1.
  fraction *= kPad[frac_digits % kDecDigits];
  for (size_t i = frac_groups; i-- > 0; fraction /= kNBase)
    groups[int_groups + i] = static_cast<int16_t>(fraction % kNBase);
  Var v;
  v.negative = negative;
  // The first integer group has weight int_groups - 1; "0.5" starts as {0, 5000} with weight 0,
  // and strip makes it {5000} with weight -1.
  v.weight = static_cast<int64_t>(int_groups) - 1;
  v.dscale = dscale;
  v.digits = groups;
  v.ndigits = static_cast<int64_t>(int_groups + frac_groups);
  strip(v);
  const size_t size = body_size_of(false, v.dscale, v.weight, static_cast<size_t>(v.ndigits));
  uint8_t* out = arena.allocate(size);
  write_body_of(out, v.negative ? NumericType::Negative : NumericType::Positive, v.dscale, v.weight, v.digits,
                static_cast<size_t>(v.ndigits));
  body = {out, size};
  return true;
}

}  // namespace

std::expected<std::span<const uint8_t>, ErrorPtr> parse_numeric_body(std::string_view text, const PgType& type,
                                                                     Arena& arena) {
  // plain_body rejects "NaN" and every text it cannot take exactly, so those continue below.
  if (std::span<const uint8_t> body; plain_body(text, type, arena, body)) return body;
  if (text == "NaN") {
    uint8_t* body = arena.allocate(2);
    put_word(body, kNanWord);
    return std::span<const uint8_t>(body, 2);
  }
  // v.digits points into buffer, so buffer must live until write_body_of has copied the digits.
  DigitBuffer buffer;
  Var v;
  const Outcome out = convert(text, type, buffer, v);
  if (out.fail != Fail::None) return std::unexpected(std::make_unique<NumericError>(make_error_of(out, text, type)));
  const size_t size = body_size_of(false, v.dscale, v.weight, static_cast<size_t>(v.ndigits));
  uint8_t* body = arena.allocate(size);
  write_body_of(body, v.negative ? NumericType::Negative : NumericType::Positive, v.dscale, v.weight, v.digits,
                static_cast<size_t>(v.ndigits));
  return std::span<const uint8_t>(body, size);
}

std::expected<NumericData, NumericError> parse_numeric(std::string_view text, const PgType& type) {
  if (text == "NaN") return NumericData::nan();
  DigitBuffer buffer;
  Var v;
  const Outcome out = convert(text, type, buffer, v);
  if (out.fail != Fail::None) return std::unexpected(make_error_of(out, text, type));
  NumericData data;
  // The digits are copied because they point into buffer, which ends with this call.
  data.digits.assign(v.digits, v.digits + v.ndigits);
  // finish has bounded dscale to 0..0x3FFF and weight to the int16 range, so these casts keep the
  // values unchanged.
  data.scale = static_cast<uint16_t>(v.dscale);
  data.weight = static_cast<int16_t>(v.weight);
  data.numeric_type = v.negative ? NumericType::Negative : NumericType::Positive;
  return data;
}

}  // namespace plank::numeric
