/*
 * Supplies record streams paired with the text a line-framed site should write for them.
 * RecordSets holds fixed cases covering the ways a record can end, and MakeLineRecord generates
 * numbered records for longer streams. RecordEndsOf works on the written side, giving the offsets
 * at which that text may be divided without splitting a record.
 */
#include "support/line_records.hpp"

namespace pbx::testing {

using namespace std::string_literals;

const std::vector<RecordSet>& RecordSets() {
  // The `s` suffix keeps the literal's full length; without it, a string would stop at its first
  // embedded NUL.
  static const std::vector<RecordSet> sets{
      {"fixed width, first column a space",
       " 0012 20261222 1015 0044123456  \r\nA0013 20261222 1016 0044654321  \r\n 0014 20261222 "
       "1017 0044999999  \r\n"s,
       false,
       " 0012 20261222 1015 0044123456  \r\nA0013 20261222 1016 0044654321  \r\n 0014 20261222 "
       "1017 0044999999  \r\n"s,
       {" 0012 20261222 1015 0044123456  \r\n"s, "A0013 20261222 1016 0044654321  \r\n"s,
        " 0014 20261222 1017 0044999999  \r\n"s}},
      {"CSV with spaces inside fields, lower-cased",
       "CALL, 0001 , 2026-12-22 ,Main Office \nCALL,0002,  x  ,  \n"s,
       true,
       "call, 0001 , 2026-12-22 ,main office \ncall,0002,  x  ,  \n"s,
       {"CALL, 0001 , 2026-12-22 ,Main Office \n"s, "CALL,0002,  x  ,  \n"s}},
      {"CR alone ends each record",
       " REC ONE \rREC TWO\r  \r"s,
       false,
       " REC ONE \rREC TWO\r  \r"s,
       {" REC ONE \r"s, "REC TWO\r"s, "  \r"s}},
      {"CR LF then three NULs",
       "REC1\r\n\0\0\0 REC2 \r\n\0\0\0"s,
       false,
       "REC1\r\n REC2 \r\n"s,
       {"REC1\r\n\0\0\0"s, " REC2 \r\n\0\0\0"s}},
      {"NUL ends each record",
       "REC1\0 REC2 \0\0REC3\0"s,
       false,
       "REC1\r\n REC2 \r\nREC3\r\n"s,
       {"REC1\0"s, " REC2 \0\0"s, "REC3\0"s}},
      {"leading NULs",
       "\0\0\0 REC1\n\0\0REC2\n"s,
       false,
       " REC1\nREC2\n"s,
       {"\0\0\0 REC1\n"s, "\0\0REC2\n"s}},
      {"blank lines and a CR NUL LF",
       "A\n\nB\r\0\nC\r\r\n"s,
       false,
       "A\n\nB\r\nC\r\r\n"s,
       {"A\n"s, "\n"s, "B\r\0\n"s, "C\r"s, "\r\n"s}},
  };
  return sets;
}

std::set<std::size_t> RecordEndsOf(std::string_view written) {
  std::set<std::size_t> ends;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const bool lf = written[i] == '\n';
    // The CR of a CR LF is passed over, so the pair gives one end, after the LF. "C\r\r\n" gives 2
    // and 4: the first CR stands alone, the second belongs to the LF.
    const bool crAlone = written[i] == '\r' && (i + 1 == written.size() || written[i + 1] != '\n');
    if (lf || crAlone)
      ends.insert(i + 1);
  }
  return ends;
}

LineRecord MakeLineRecord(int site, std::uint64_t seq) {
  const std::string id = "S" + std::to_string(site) + " Q" + std::to_string(seq);
  const std::string lower = "s" + std::to_string(site) + " q" + std::to_string(seq);
  // Site 7 with sequence 5 takes case 1: "S7 Q5, Main Office , 2026-12-22 " with CR LF and three
  // NULs is sent, and the lower-cased line without the NULs is expected.
  switch (seq % 4) {
    case 0:
      return {" " + id + "  Fixed Width 0044123456 \r\n",
              " " + lower + "  fixed width 0044123456 \r\n"};
    case 1:
      return {id + ", Main Office , 2026-12-22 \r\n\0\0\0"s,
              lower + ", main office , 2026-12-22 \r\n"};
    // Here the NUL is itself the record end, so the written form has a CR LF in its place.
    case 2:
      return {id + " NUL Ended \0"s, lower + " nul ended \r\n"};
    default:
      return {"\0\0"s + id + " CR Only\r", lower + " cr only\r"};
  }
}

}  // namespace pbx::testing
