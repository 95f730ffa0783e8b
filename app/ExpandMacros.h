#pragma once
// ExpandMacros turns a user-written template (alert texts, clip and snapshot
// names, overlay texts, texts set over DDE) into the text actually used:
//
//  - a leading "{+N}" or "{-N}" (text longer than four characters) moves the
//    time used by N hours, as naive local date-time arithmetic: no zone
//    correction, so the fields read N hours on whatever the clock shows;
//    the number is read like strtol ("{+}" adds 0), and a shift without "}"
//    deletes the whole text;
//  - "%%" gives "%", a "%" at the end is dropped, "%" before any other
//    character is kept with it;
//  - "%0" gives the program's number as "%6X" (always 0: nothing sets it);
//  - "%1" to "%9" give the "macros" values of the same names (default
//    "Macro1" to "Macro9"); a value "file://<path>" gives up to 259 bytes of
//    that regular file, read as UTF-8 with Latin-1 for other bytes, cut back
//    to a whole character, CR LF turned into LF; when the path is no readable
//    regular file (a FIFO or device would block) the value itself is used;
//    replacements are not expanded again;
//  - "%c" gives the log's time text of the time used;
//  - "%" and one of "aAbBdHIjmMpSUwWxXyYzZ", also with "#" between them ("#"
//    drops leading zeros from every number), give the date and time fields in
//    the C locale's English names; "%x" is "%m/%d/%y", "%X" "%H:%M:%S", "%#c"
//    "%m/%d/%y %H:%M:%S", "%z" and "%Z" the zone abbreviation;
//  - last, every backslash followed by "n" becomes a line feed.
//
// The result is text only: callers that build a file name from it check it
// with the paths layer. ExpandMacros keeps no state and may be called from any
// thread; it reads the registry and, for file macros, the named files.

#include <QString>

#include <cstdint>

// Expands `text` in place at the current local time.
void ExpandMacros(QString& text);

// Expands `text` in place as at `epochSeconds` (seconds since 1970-01-01 UTC),
// read in the process's local time zone (TZ). Tests fix the moment with this.
void ExpandMacros(QString& text, int64_t epochSeconds);
