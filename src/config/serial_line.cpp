/*
 * Converts serial settings between option text and enum values, and writes a whole line in its
 * short form. The parsers compare their input with what ParityName and FlowName return, so each
 * name is spelled in one place.
 */
#include "config/serial_line.hpp"

#include "core/text.hpp"

namespace pbx {

std::optional<std::string_view> SerialPortOf(std::string_view address) noexcept {
  if (!address.starts_with(kSerialPrefix))
    return std::nullopt;
  const std::string_view port = TrimBlanks(address.substr(kSerialPrefix.size()));
  if (port.empty())
    return std::nullopt;
  return port;
}

std::string_view ParityName(Parity parity) noexcept {
  switch (parity) {
    case Parity::kEven:
      return "even";
    case Parity::kOdd:
      return "odd";
    // Leaves the switch for the final return, which also covers a value that is no enumerator.
    case Parity::kNone:
      break;
  }
  return "none";
}

std::string_view FlowName(FlowControl flow) noexcept {
  switch (flow) {
    case FlowControl::kXonXoff:
      return "xonxoff";
    case FlowControl::kRtsCts:
      return "rtscts";
    case FlowControl::kNone:
      break;
  }
  return "none";
}

std::optional<Parity> ParseParity(std::string_view text) noexcept {
  text = TrimBlanks(text);
  // A new enumerator must be added to this list as well, or its name could be written but not read
  // back. The comparison is exact, so "Even" gives nothing.
  for (const Parity parity : {Parity::kNone, Parity::kEven, Parity::kOdd}) {
    if (text == ParityName(parity))
      return parity;
  }
  return std::nullopt;
}

std::optional<FlowControl> ParseFlow(std::string_view text) noexcept {
  text = TrimBlanks(text);
  for (const FlowControl flow : {FlowControl::kNone, FlowControl::kXonXoff, FlowControl::kRtsCts}) {
    if (text == FlowName(flow))
      return flow;
  }
  return std::nullopt;
}

std::string LineText(const SerialLine& line) {
  const char parity = line.parity == Parity::kEven ? 'E' : line.parity == Parity::kOdd ? 'O' : 'N';
  // to_string turns the 8-bit counts into digits; appended directly, they would be taken as
  // character codes.
  std::string text = std::to_string(line.baud) + " " + std::to_string(line.dataBits) + parity +
                     std::to_string(line.stopBits);
  if (line.flow != FlowControl::kNone)
    text += ", flow " + std::string(FlowName(line.flow));
  return text;
}

}  // namespace pbx
