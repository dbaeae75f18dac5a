#pragma once

#include <string>

namespace pbx::testing {

/// `count` call-record lines of one site, fields joined by commas, each ending
/// in CR LF, with capitals to be lower-cased; no spaces, so that the trimming
/// of a chunk's ends leaves them whole.
inline std::string CallRecords(int site, int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    text += "S" + std::to_string(site) + ",REC" + std::to_string(i) + ",20240131,093015,EXT" +
            std::to_string(100 + i) + ",CO7,00:01:05,OUT\r\n";
  }
  return text;
}

}  // namespace pbx::testing
