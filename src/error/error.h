// The top-level error: the single failure a command hands back to main.
#pragma once

#include <string>

#include "error/chain.h"

namespace plank {

// The kind is chosen by one static factory per kind, because the constructor is private. Each
// error holds an optional cause and a text that only three kinds use.
class Error final : public ErrorBase {
 public:
  // Each kind selects its wording in Error::message, so a new kind needs both a factory here and a
  // case there.
  enum class Kind {
    CreateTable,
    OpenTableFile,
    ReadCfg,
    ParseConfig,
    ValidationError,
    InitLog,
    CreatePage,
    SettingsNotFound,
    DirectLoader,
    CreateFreeLobOidsGenerator,
    PlaceFiles,
  };

  static Error create_table(ErrorPtr source) { return Error(Kind::CreateTable, std::move(source)); }
  static Error open_table_file(ErrorPtr source) { return Error(Kind::OpenTableFile, std::move(source)); }
  static Error read_cfg(std::string path, ErrorPtr source) {
    return Error(Kind::ReadCfg, std::move(source), std::move(path));
  }
  // `query` is the configuration file's whole text.
  static Error parse_config(std::string query, ErrorPtr source) {
    return Error(Kind::ParseConfig, std::move(source), std::move(query));
  }
  static Error validation_error(ErrorPtr source) { return Error(Kind::ValidationError, std::move(source)); }
  static Error init_log(ErrorPtr source) { return Error(Kind::InitLog, std::move(source)); }
  static Error create_page(ErrorPtr source) { return Error(Kind::CreatePage, std::move(source)); }
  // The only factory without a cause, so its report is the message alone, e.g. "CSV settings not
  // found, check configuration file".
  static Error settings_not_found(std::string data_source) {
    return Error(Kind::SettingsNotFound, nullptr, std::move(data_source));
  }
  static Error direct_loader(ErrorPtr source) { return Error(Kind::DirectLoader, std::move(source)); }
  static Error create_free_lob_oids_generator(ErrorPtr source) {
    return Error(Kind::CreateFreeLobOidsGenerator, std::move(source));
  }
  static Error place_files(ErrorPtr source) { return Error(Kind::PlaceFiles, std::move(source)); }

  Kind kind() const { return kind_; }
  std::string message() const override;
  // The returned pointer is borrowed from source_ and is valid only while this Error lives.
  const ErrorBase* cause() const override { return source_.get(); }

 private:
  // text defaults to empty for the kinds whose message does not use it.
  Error(Kind kind, ErrorPtr source, std::string text = {})
      : kind_(kind), source_(std::move(source)), text_(std::move(text)) {}

  Kind kind_;
  ErrorPtr source_;
  std::string text_;  // path, query or data_source, depending on the kind
};

}  // namespace plank
