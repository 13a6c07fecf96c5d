/*
 * Checks error_report's layout: the message alone without a cause, one "  -> " line per cause in
 * chain order, and kind messages that embed their text.
 */
#include "error/error.h"

#include <gtest/gtest.h>

namespace plank {
namespace {

TEST(ErrorReport, WithoutCauseIsTheMessageAlone) {
  EXPECT_EQ(error_report(Error::settings_not_found("CSV")), "CSV settings not found, check configuration file");
}

TEST(ErrorReport, ChainOfThreeCausesGivesThreeArrowLines) {
  auto inner = make_error<MessageError>("third");
  auto middle = make_error<MessageError>("second", std::move(inner));
  auto outer = make_error<MessageError>("first", std::move(middle));
  EXPECT_EQ(error_report(Error::direct_loader(std::move(outer))),
            "Direct loader terminated with error\nCaused by:\n  -> first\n  -> second\n  -> third");
}

TEST(ErrorReport, KindMessagesCarryTheirFields) {
  EXPECT_EQ(Error::read_cfg("missing.yaml", make_error<OsError>(2)).message(), "Read config \"missing.yaml\"");
  EXPECT_EQ(Error::parse_config("a: 1\n", nullptr).message(), "Failed to read configuration file: 'a: 1\n'");
  // OsError shows strerror's text for the code; code 2 is ENOENT, which gives "No such file or
  // directory".
  EXPECT_EQ(error_report(Error::read_cfg("x", make_error<OsError>(2))),
            "Read config \"x\"\nCaused by:\n  -> No such file or directory (os error 2)");
}

}  // namespace
}  // namespace plank
