#pragma once
// The numeric string table: the program's texts by id, in place of the
// Windows string resources. The built-in table is res/strings/strings.txt,
// compiled into the program; an optional override file beside the program
// (ZorvKelmLOC.txt, in place of the "LOC.DLL" resource library) replaces the
// entries it names and may add new ones.
//
// File format, UTF-8, one entry a line: "<id><TAB><text>", the id decimal or
// 0x-hexadecimal (32 bits), the text everything after the first TAB, with the
// escapes \n, \t and \\. Blank lines and lines starting with "#" are comments.
// CRLF line ends and a leading byte-order mark are accepted. A line that does
// not follow the format (or repeats an id of the same file) is skipped.
//
// Threading: LoadString may be called from any thread. The table is loaded
// once, on first use or by an explicit LoadStringTable, and read-only after
// that; a later LoadStringTable swaps in a complete new table under a lock.

#include <QString>

namespace zk {

// The text of `id`; empty when the table has no such entry.
QString LoadString(unsigned id);

// What loading the table found, for the log and for tests.
struct StringTableStats {
    int builtInEntries = 0;
    int builtInBadLines = 0;
    bool overrideRead = false; // The override file existed and was read.
    int overrideEntries = 0; // Entries it replaced or added.
    int overrideBadLines = 0;
};

// "<program folder>/ZorvKelmLOC.txt" (the folder of the executable), or empty
// before the Qt application object exists.
QString StringOverridePath();

// (Re)loads the table: the built-in entries, then those of the override file
// at `overridePath` when it exists (empty: none). An override file larger than
// 16 MiB or not a regular file is ignored as a whole. Returns what was found.
StringTableStats LoadStringTable(const QString& overridePath = StringOverridePath());

} // namespace zk
