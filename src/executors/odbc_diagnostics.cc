// The driver's diagnostic records as one line of text, and whether they say the link is gone.
#include "executors/odbc_pool_internal.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace ravlen::odbc_pool_internal {

// Records are numbered from 1 and read until the driver manager has no more to give. They are
// joined in order as "[state] text; [state] text".
Diagnostics ReadDiagnostics(SQLSMALLINT handle_type, SQLHANDLE handle) {
  Diagnostics out;
  std::vector<SQLWCHAR> message(1024);
  std::string utf8;
  for (SQLSMALLINT record = 1;; ++record) {
    SQLWCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(handle_type, handle, record, state, &native, message.data(),
                                  static_cast<SQLSMALLINT>(message.size()), &length);
    // The length leaves out the closing NUL, so a text of 1500 units is cut at first; the buffer
    // grows to 1501 and the same record is read again.
    if (rc == SQL_SUCCESS_WITH_INFO && static_cast<size_t>(length) >= message.size()) {
      message.resize(static_cast<size_t>(length) + 1);
      rc = SQLGetDiagRecW(handle_type, handle, record, state, &native, message.data(),
                          static_cast<SQLSMALLINT>(message.size()), &length);
    }
    if (!SQL_SUCCEEDED(rc)) break;
    // A negative length counts as 0, and the last slot is left to the NUL, so the span below
    // cannot run past the buffer.
    const size_t units = std::min(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)), message.size() - 1);

    if (!out.text.empty()) out.text += "; ";
    out.text += '[';
    AppendUtf16AsUtf8(out.text, std::span<const SQLWCHAR>(state, SQL_SQLSTATE_SIZE));
    out.text += "] ";
    // One record of class 08, such as 08S01, is enough; later records never clear the flag.
    if (state[0] == '0' && state[1] == '8') out.connection_lost = true;

    // Drivers break messages over indented lines; a log line must stay one line.
    utf8.clear();
    AppendUtf16AsUtf8(utf8, std::span<const SQLWCHAR>(message.data(), units));
    // Marks where this message starts, so that trimming cannot eat the space after "] ". With it,
    // "\n\ta\r\n\tb\n" comes out as "a b".
    const size_t message_start = out.text.size();
    for (char c : utf8) {
      const bool line_break = c == '\n' || c == '\r' || c == '\t';
      if (!line_break) {
        out.text += c;
      } else if (out.text.size() > message_start && out.text.back() != ' ') {
        out.text += ' ';
      }
    }
    while (out.text.size() > message_start && out.text.back() == ' ') out.text.pop_back();
  }
  // Keeps an error from ending in nothing after its prefix.
  if (out.text.empty()) out.text = "the driver gave no diagnostics";
  return out;
}

std::unexpected<Error> FailWith(const Diagnostics& diagnostics) { return Fail(diagnostics.text); }

}  // namespace ravlen::odbc_pool_internal
