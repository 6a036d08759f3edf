// Address rewrite rules and the wildcard matcher they use.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace drx {

constexpr int WILDCARD_CAPTURES = 10;
constexpr size_t REWRITE_MAX = 255;      // longest rewritten address
constexpr int REWRITE_MAX_DEPTH = 10;    // "r" rules re-applied at most this often

// "*" any run (captured), "+" a run without '.' (captured), "?" one
// character, "[set]" with ranges and ^/! negation, "\" quotes, anything else
// itself ignoring case.  The text may go on after the pattern with a '/'.
// When `captures` is given, each "*" or "+" fills the next of its 10 slots.
bool wildcard_match(std::string_view text, std::string_view pattern,
                    std::string* captures = nullptr);

// Expands a replacement: $1..$9 captures, $h/$H the host name, $$ a dollar;
// a '$' before anything else inserts nothing.  Stops at a blank or line end.
// None when the result would be longer than REWRITE_MAX.
std::optional<std::string> rewrite_expand(std::string_view replacement, const std::string* captures,
                                          std::string_view host);

// Applies the first matching line of the rewrite file; none when no rule
// applies (or the file cannot be read).
std::optional<std::string> rewrite_address(const std::string& rewrite_file, std::string_view addr,
                                           std::string_view host);

} // namespace drx
