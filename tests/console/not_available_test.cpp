// The commands still waiting for their subsystem: every row of the command
// tables that points at the shared "not available yet" handler.  When a
// subsystem lands and points its rows at its own handlers, take its words
// out of the table below.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include "console/cmd.h"
#include "console/commands.h"
#include "support/sock_capture.h"

namespace drx {
namespace {

const std::set<std::string> still_not_built = {
    // main command table
    "mbox",
    // servers
};

void collect(const cmd_entry* table, const std::string& prefix, std::set<std::string>* out) {
    for (const cmd_entry* r = table; r->name; r++)
        if (r->handler == cmd_not_available) out->insert(prefix + r->name);
}

TEST(NotAvailable, RowsOfSubsystemsNotBuiltAreExactlyTheExpectedOnes) {
    std::set<std::string> found;
    collect(main_cmds, "", &found);
    collect(start_cmds, "start ", &found);
    collect(stop_cmds, "stop ", &found);
    std::string listed;
    for (const auto& w : found) listed += "  " + w + "\n";
    std::cout << "Commands not available yet:\n" << listed;
    EXPECT_EQ(found, still_not_built) << "now pointing at cmd_not_available:\n" << listed;
}

TEST(NotAvailable, AnswersWithTheCommandWordAndFails) {
    char word[] = "smtp";
    char* argv[] = {word, nullptr};
    test::output_capture cap;
    EXPECT_EQ(cmd_not_available(1, argv, nullptr), 1);
    EXPECT_EQ(cap.text(), "smtp: not available yet\n");
}

} // namespace
} // namespace drx
