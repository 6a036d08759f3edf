// Frames written to a pcap file and decoded by tshark, for tests that check
// our codecs against an independent decoder.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace drx::test {

bool have_tshark();
// Writes the frames with the given link type and returns one line of
// tshark's field output per frame ("fields" is the -e list).
std::vector<std::string> tshark_fields(const std::vector<std::vector<uint8_t>>& frames, int linktype,
                                       const std::string& fields);

} // namespace drx::test
