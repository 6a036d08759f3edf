// The hand-written fixture spool (tests/fixtures/spool) and the index
// records expected for it, worked out by hand from the message texts: sizes
// are the byte lengths of each message from its "From " line to the next,
// times are the UTC dates of the headers.  The index bytes are taken apart
// here by a decoder of the test's own, field by field, so a fault in the
// library's encoder cannot hide behind the same fault in its decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mail/area_index.h"
#include "mail/mail_format_helpers.h"

using namespace drx;
using namespace mailtest;

namespace {

struct expected_record {
    uint32_t msgid;
    char type;
    uint8_t flags;
    uint32_t size;
    std::string to, from, subject, reply_to, message_id;
    uint32_t received, date;
    std::vector<std::string> cc;          // in file order
    std::vector<std::string> forwarded;   // in file order
};

struct raw_record {
    uint32_t msgid = 0;
    char type = 0;
    uint8_t flags = 0;
    uint32_t size = 0;
    std::string str[5];
    uint32_t received = 0, date = 0;
    std::vector<std::string> lists[2];
};

uint32_t le32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
           uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

// Splits an index file into its header words and records; fails the test
// when a record does not end exactly where its length word says.
std::vector<raw_record> decode_file(const std::string& b, uint16_t& count, uint16_t& unread) {
    std::vector<raw_record> out;
    EXPECT_GE(b.size(), 6u);
    EXPECT_EQ(le16(b, 0), 1);
    count = le16(b, 2);
    unread = le16(b, 4);
    size_t at = 6;
    while (at < b.size()) {
        size_t len = le16(b, at);
        size_t end = at + 2 + len;
        EXPECT_LE(end, b.size());
        raw_record r;
        size_t p = at + 2;
        r.msgid = le32(b, p);
        r.type = b[p + 4];
        r.flags = uint8_t(b[p + 5]);
        r.size = le32(b, p + 6);
        p += 10;
        for (auto& s : r.str) {
            size_t z = b.find('\0', p);
            s = b.substr(p, z - p);
            p = z + 1;
        }
        r.received = le32(b, p);
        r.date = le32(b, p + 4);
        p += 8;
        for (auto& list : r.lists) {
            while (b[p] != '\0') {
                size_t z = b.find('\0', p);
                list.push_back(b.substr(p, z - p));
                p = z + 1;
            }
            ++p;
        }
        EXPECT_EQ(p, end) << "record length word disagrees with its fields";
        out.push_back(r);
        at = end;
    }
    return out;
}

void expect_index(const scratch_root& s, const std::string& ind_rel, uint16_t want_unread,
                  const std::vector<expected_record>& want) {
    uint16_t count = 0, unread = 0;
    auto got = decode_file(read_all(s.mail(ind_rel)), count, unread);
    ASSERT_EQ(got.size(), want.size()) << ind_rel;
    EXPECT_EQ(count, want.size()) << ind_rel;
    EXPECT_EQ(unread, want_unread) << ind_rel;
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(ind_rel + " record " + std::to_string(i + 1));
        const auto& g = got[i];
        const auto& w = want[i];
        EXPECT_EQ(g.msgid, w.msgid);
        EXPECT_EQ(g.type, w.type);
        EXPECT_EQ(g.flags, w.flags);
        EXPECT_EQ(g.size, w.size);
        EXPECT_EQ(g.str[0], w.to);
        EXPECT_EQ(g.str[1], w.from);
        EXPECT_EQ(g.str[2], w.subject);
        EXPECT_EQ(g.str[3], w.reply_to);
        EXPECT_EQ(g.str[4], w.message_id);
        EXPECT_EQ(g.received, w.received);
        EXPECT_EQ(g.date, w.date);
        EXPECT_EQ(g.lists[0], w.cc);
        EXPECT_EQ(g.lists[1], w.forwarded);
    }
}

class FixtureSpool : public ::testing::Test {
protected:
    void SetUp() override {
        use_utc();
        s.copy_fixture();
    }
    scratch_root s;
};

const std::vector<expected_record> all_records = {
    // Body lines ">From", "From", "From:someone" and " From" are not separators.
    {1017, 'B', 0, 421, "all@node.example", "ann@peer.example", "Club meeting", "", "1017@peer.example",
     1798020000, 1798019970, {}, {}},
    // Apparently-To before To is replaced by To; the one after To is ignored;
    // an empty Subject is an empty string; X-BBS-Msg-Type overrides 'B'.
    {1018, 'T', 0, 303, "bulletins@node.example", "bob@other.example", "", "", "", 1798099205, 0, {}, {}},
};

const std::vector<expected_record> sysop_records = {
    // CR LF lines; header names in any case; Cc pieces lose leading blanks
    // only; lists on disk newest first; Status R and X-BBS-Hold give 0x0A.
    {7, 'P', 0x0A, 431, "sysop@node.example", "op@node.example", "Hold this, read already",
     "replies@node.example", "", 1798200000, 0, {"k1zz", "g4xyz ", "dl1abc"}, {"DB0BBB", "DB0AAA"}},
    // No Received header: number and arrival time stay 0.
    {0, 'P', 0, 121, "", "", "no received header", "", "", 0, 0, {}, {}},
    // Cut off by a dying writer after its number: still indexed, to end of file.
    {9, 'P', 0, 109, "", "", "", "", "", 0, 0, {}, {}},
};

const std::vector<expected_record> radio_records = {
    // Public through "Ham.Radio" in the areas file; a 300-character subject
    // is kept to 255; "From " inside a long body line is not a separator.
    {123456, 'B', 0, 2527, "ham.radio", "", std::string(255, 'S'), "", "", 1798396200, 0, {}, {}},
};

TEST_F(FixtureSpool, BuildWritesTheRecordsWorkedOutByHand) {
    build_options o;
    ASSERT_EQ(index_build(s.cfg, "all", o), 0);
    ASSERT_EQ(index_build(s.cfg, "sysop", o), 0);
    ASSERT_EQ(index_build(s.cfg, "ham.radio", o), 0);   // dots are levels
    ASSERT_EQ(index_build(s.cfg, "empty", o), 0);
    expect_index(s, "all.ind", 2, all_records);
    expect_index(s, "sysop.ind", 2, sysop_records);
    expect_index(s, "ham/radio.ind", 1, radio_records);
    // An area without any "From " line has the bare 6-byte header.
    EXPECT_EQ(read_all(s.mail("empty.ind")), std::string("\x01\x00\x00\x00\x00\x00", 6));
}

TEST_F(FixtureSpool, AreatabWritesTheSameBytesAsDrx) {
    build_options o;
    std::vector<std::string> areas = {"all", "sysop", "ham/radio", "empty"};
    std::vector<std::string> ours;
    for (const auto& a : areas) {
        ASSERT_EQ(index_build(s.cfg, a, o), 0);
        ours.push_back(read_all(area_locate(s.cfg, a).ind));
        fs::remove(area_locate(s.cfg, a).ind);
    }
    std::string cmd = "TZ=UTC " DRX_BINARY_DIR "/areatab -d " + s.root.string() + " > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (size_t i = 0; i < areas.size(); ++i)
        EXPECT_EQ(read_all(area_locate(s.cfg, areas[i]).ind), ours[i]) << areas[i];
    expect_index(s, "sysop.ind", 2, sysop_records);
}

TEST_F(FixtureSpool, RebuildAllAtStartIndexesEveryAreaOnceAndThenOnlyStaleOnes) {
    build_options o;
    EXPECT_EQ(index_rebuild_all(s.cfg, "", false, o), 0);
    for (const char* a : {"all", "sysop", "ham/radio", "empty"}) EXPECT_TRUE(index_matches_area(s.cfg, a)) << a;
    // An up-to-date index is left alone; a newer text file is re-indexed.
    auto ind = s.mail("all.ind");
    const std::string fake("\x01\x00\x00\x00\x00\x00not rewritten", 19);
    write_all(ind, fake);
    fs::last_write_time(ind, fs::last_write_time(s.mail("all.txt")) + std::chrono::seconds(10));
    EXPECT_EQ(index_rebuild_all(s.cfg, "", false, o), 0);
    EXPECT_EQ(read_all(ind), fake);
    fs::last_write_time(ind, fs::last_write_time(s.mail("all.txt")) - std::chrono::seconds(10));
    EXPECT_EQ(index_rebuild_all(s.cfg, "", false, o), 0);
    expect_index(s, "all.ind", 2, all_records);
    // Forced, every index is rewritten whatever its age.
    write_all(ind, fake);
    fs::last_write_time(ind, fs::last_write_time(s.mail("all.txt")) + std::chrono::seconds(10));
    EXPECT_EQ(index_rebuild_all(s.cfg, "", true, o), 0);
    expect_index(s, "all.ind", 2, all_records);
}

} // namespace
