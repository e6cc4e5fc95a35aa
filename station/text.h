// Text the station shows or hands on: tag rules, escaping for the terminal,
// times. Every string from outside (USB descriptors, paths, messages) goes
// through here before a terminal sees it; the page sets text, never markup.
#pragma once

#include <string>

namespace station {

// cardup's tag rules: a key of 1 to 32 of [A-Za-z0-9_.-]; a value of at
// most 200 bytes of printable UTF-8 (no control characters, valid sequences).
bool tag_key_ok(const std::string& key);
bool tag_value_ok(const std::string& value);

// `s` with every control character (C0, DEL, C1) and every byte that is not
// part of valid UTF-8 written as \xNN, so that it cannot move a terminal's
// cursor or change its state.
std::string terminal_safe(const std::string& s);

// The wall clock in UTC, ISO 8601 with milliseconds (2027-01-02T13:49:03.123Z).
std::string utc_now();
// Seconds of the monotonic clock.
double mono_now();

// Makes `path` and the directories above it (mode 0755); true when it is there.
bool make_dirs(const std::string& path);

// True for a date the report accepts: YYYY-MM-DD, optionally followed by
// THH:MM or THH:MM:SS.
bool date_ok(const std::string& s);

}  // namespace station
