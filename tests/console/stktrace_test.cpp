// Naming code addresses from a link map in nm's sorted form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include "platform/stktrace.h"

using namespace drx;

TEST(StackTrace, NearestCodeSymbolAtOrBelow) {
    std::string map = (std::filesystem::temp_directory_path() / ("drx-map-" + std::to_string(getpid()))).string();
    std::ofstream(map) << "                 U malloc\n"
                          "0000000000001000 T _start\n"
                          "0000000000001100 t drx::helper(int)\n"
                          "0000000000001180 D some_data\n"
                          "0000000000001200 W drx::inline_fn()\n"
                          "garbage line\n";
    const uintptr_t addrs[] = {0x1000, 0x1150, 0x11ff, 0x1234, 0x0fff};
    map_symbol found[5];
    ASSERT_EQ(map_lookup(map.c_str(), addrs, found, 5), 0);
    EXPECT_STREQ(found[0].name, "_start");
    EXPECT_STREQ(found[1].name, "drx::helper(int)");
    EXPECT_STREQ(found[2].name, "drx::helper(int)");   // data symbols do not count
    EXPECT_STREQ(found[3].name, "drx::inline_fn()");
    EXPECT_EQ(found[3].addr, 0x1200u);
    EXPECT_STREQ(found[4].name, "");                   // below every symbol
    std::filesystem::remove(map);
    EXPECT_EQ(map_lookup(map.c_str(), addrs, found, 5), -1);
}
