#pragma once

#include <string>
#include <string_view>

namespace common {

// Appends a value that came from outside so that it cannot drive the reader's terminal or
// split the line or reorder it: C0 controls, DEL, C1 controls, the bidirectional controls
// (U+202A..U+202E, U+2066..U+2069), bytes that are not UTF-8 and the backslash
// itself are written as "\xNN" (lower-case hex), one per byte; all else stands as it is.
// Escaping the backslash keeps the form unambiguous: every "\x" in a logged value is ours.
void AppendLogValue(std::string& out, std::string_view value);

// The same value as a JSON string for a log line: as common::AppendJsonString writes it, with
// the bidirectional controls as \u escapes too, so that the line reads the same in a terminal.
void AppendLogJsonString(std::string& out, std::string_view value);

}  // namespace common
