// Case-insensitive names in the spool's directories, remembered between
// look-ups.
//
// Area files are found whatever the case of their names (a file copied in
// as "ALICE.TXT" is still alice's area), which costs a read of the whole
// directory for every name that is missing in its lower-case and typed
// forms (the .inf of every private area, an index not yet built).  The
// names of a directory are therefore kept once read, and trusted only while
// nothing can have changed them behind our back:
// - where the host can report changes to a directory as they happen, the
//   directory is watched and every create, delete and rename, by this
//   program or any other, is applied to the kept names before the next
//   look-up;
// - otherwise the kept names serve only the names that are missing as typed
//   and in lower case, and only while the directory's identity and
//   modification time are those seen when it was read and that time lay
//   well before the read (a change in the same clock tick as the read
//   leaves the time unchanged).
// Shared by drx and areatab, thread-safe.
#pragma once
#include <string>
#include <string_view>
#include <initializer_list>
#include <vector>

namespace drx {

// The entry of `dir` whose name equals `name` ignoring case (the lower-case
// form first, then the name as given, then any other), or the lower-case
// name when there is none.
std::string dir_resolve_ci(const std::string& dir, std::string_view name);
// Several names of one directory, looked up at one moment.
std::vector<std::string> dir_resolve_ci(const std::string& dir, std::initializer_list<std::string_view> names);

// Tests: forget every kept directory and, with `watch` false, never watch
// directories (the modification-time rule alone), with true watch again.
void dir_names_reset(bool watch);

} // namespace drx
