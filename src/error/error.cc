/*
 * Maps each Error kind to a fixed one-line message. ReadCfg, ParseConfig and SettingsNotFound
 * embed the stored text. The cause chain is left to error_report.
 */
#include "error/error.h"

namespace plank {

std::string Error::message() const {
  switch (kind_) {
    case Kind::CreateTable: return "Failed to create SQL-script";
    case Kind::OpenTableFile: return "Failed to open table file";
    case Kind::ReadCfg: return "Read config \"" + text_ + "\"";
    case Kind::ParseConfig: return "Failed to read configuration file: '" + text_ + "'";
    case Kind::ValidationError: return "Failed to validate table";
    case Kind::InitLog: return "Failed to set logger";
    case Kind::CreatePage: return "Failed to create page";
    case Kind::SettingsNotFound: return text_ + " settings not found, check configuration file";
    case Kind::DirectLoader: return "Direct loader terminated with error";
    case Kind::CreateFreeLobOidsGenerator: return "Failed to create LOB oids generator";
    case Kind::PlaceFiles: return "Failed to place files";
  }
  // Reached only for a kind value outside the enumerators, since every case returns.
  return {};
}

}  // namespace plank
