#include "common/json_writer.h"

namespace ravlen {

std::string WriteJsonIndented(const Json& value) {
  const std::string plain = value.dump(1, '\t', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(plain.size() + 16);
  // These bytes only occur inside strings, so replacing them everywhere is exact.
  for (size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xe2':
        // U+2028 and U+2029 end lines in JavaScript.
        if (i + 2 < plain.size() && plain[i + 1] == '\x80' && (plain[i + 2] == '\xa8' || plain[i + 2] == '\xa9')) {
          out += plain[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace ravlen
