#pragma once

#include <cstdint>
#include <string>

namespace pbx {

class Reporting;
class OutputFileTable;
class Finaliser;
struct Settings;

/// Removes every NUL, then the spaces at both ends, then lower-cases A to Z, in
/// place; every other byte stays as received.
void CleanChunk(std::string& strData);

/// The record writer: every received chunk reaches the files through here.
class RecordWriter {
 public:
  RecordWriter(Reporting& reporting, OutputFileTable& files, Finaliser& finaliser,
               const Settings& settings);
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  /// Cleans `strData` in place, counts it for the count-driven rotation, opens
  /// the site's file when it has none and appends the text and `strLineEnd` in
  /// one write. Failures are reported under "DataArrival"; never throws.
  void WriteSiteData(std::string& strData, std::int32_t lngSite);

 private:
  Reporting& reporting_;
  OutputFileTable& files_;
  Finaliser& finaliser_;
  const Settings& settings_;
  std::int32_t lngRecordCount = 0;
};

}  // namespace pbx
