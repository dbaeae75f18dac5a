#pragma once

#include <string>

namespace pbx::testing {

/// `count` call-record lines of one site, fields joined by commas, each ending
/// in CR LF, with capitals to be lower-cased; no spaces, so that the trimming
/// of a chunk's ends leaves them whole.
inline std::string CallRecords(int site, int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    text.append("S").append(std::to_string(site)).append(",REC").append(std::to_string(i));
    text.append(",20240131,093015,EXT").append(std::to_string(100 + i));
    text.append(",CO7,00:01:05,OUT\r\n");
  }
  return text;
}

}  // namespace pbx::testing
