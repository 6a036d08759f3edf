// The domain file's line format: one logical line into a record, and a
// record into one line.  Pure text handling, apart from the settings that
// complete relative names.
#pragma once
#include <cstdio>
#include "domain/domain_rr.h"

namespace drx {

constexpr unsigned DFILE_LINE_MAX = 255;        // characters of a physical line
constexpr unsigned DFILE_LOGICAL_MAX = 1024;    // a "( ... )" record over several lines

// Stands for "@" when neither "$origin" nor the default domain is set.
constexpr const char* DFILE_DEFAULT_DOMAIN = "ampr.org.";

// The next record of the open file, or null at its end.  prev (the record
// read before, or null) gives the owner name of a line that starts with a
// blank and the "$origin" in force.
domain_rr* dfile_read_record(FILE* f, const domain_rr* prev);

// Parse one logical line (already joined, without its line end).
domain_rr* dfile_parse_line(char* line, const domain_rr* prev);

} // namespace drx
