// Index files as a store: damaged input, appending, staleness, locks and
// case-folded names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "mail/area_index.h"
#include "mail/mail_lock.h"
#include "mail/mail_format_helpers.h"

using namespace drx;
using namespace mailtest;

namespace {

std::string msg(int n, const std::string& body = "body\n") {
    return "From a" + std::to_string(n) + "@x Wed Dec 23 10:00:00 2026\n"
           "Received: from x by y (drx) with SMTP\n"
           "\tid AA" + std::to_string(n) + " ; Wed, 23 Dec 26 10:00:00 UTC\n"
           "Subject: message " + std::to_string(n) + "\n\n" + body + "\n";
}

class Store : public ::testing::Test {
protected:
    void SetUp() override { use_utc(); }
    scratch_root s;
    build_options o;
};

TEST(IndexCodec, RoundTripAndDamageDetection) {
    index_entry e;
    index_entry_reset(e, true);
    e.msgid = -5;
    e.size = 1234;
    e.to = "to";
    e.subject = "";
    e.cc = {"a", "b"};
    e.forwarded_to = {"DB0AAA"};
    e.received = 0xfffffff0u;   // after 2038: the field is unsigned
    std::string rec;
    size_t n = index_entry_encode(e, rec);
    ASSERT_EQ(n, rec.size());
    auto body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rec.data()) + 2, rec.size() - 2);
    ASSERT_EQ(size_t(uint8_t(rec[0]) | uint8_t(rec[1]) << 8), body.size());
    index_entry d;
    ASSERT_EQ(index_entry_decode(body, d), 0);
    EXPECT_EQ(d.msgid, -5);
    EXPECT_EQ(d.type, 'B');
    EXPECT_EQ(d.to, "to");
    EXPECT_EQ(d.from, "");                  // read back as empty, not absent
    EXPECT_EQ(d.cc, e.cc);
    EXPECT_EQ(d.forwarded_to, e.forwarded_to);
    EXPECT_EQ(d.received, 0xfffffff0u);
    std::string again;
    index_entry_encode(d, again);
    EXPECT_EQ(again, rec);
    // Every cut of the record runs a string or list past its length.
    for (size_t cut = 0; cut < body.size(); ++cut)
        EXPECT_EQ(index_entry_decode(body.first(cut), d), -1) << cut;

    index_header h;
    const uint8_t good[6] = {1, 0, 3, 0, 2, 0}, v2[6] = {2, 0, 3, 0, 2, 0}, neg[6] = {1, 0, 0xff, 0xff, 0, 0};
    EXPECT_EQ(index_header_decode(good, h), 0);
    EXPECT_EQ(h.count, 3);
    EXPECT_EQ(h.unread, 2);
    EXPECT_EQ(index_header_decode(v2, h), -1);
    EXPECT_EQ(index_header_decode(neg, h), -1);
    EXPECT_EQ(index_header_decode(std::span<const uint8_t>(good, 5), h), -1);
}

TEST(IndexCodec, ANulInDamagedTextEndsTheField) {
    auto records = area_parse(std::string("From x\nTo: a\0b@x\nCc: c\0d, e\n\nbody\n", 34), false);
    ASSERT_EQ(records.size(), 1u);
    std::string rec;
    index_entry_encode(records[0], rec);
    index_entry d;
    ASSERT_EQ(index_entry_decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rec.data()) + 2,
                                                          rec.size() - 2), d), 0);
    EXPECT_EQ(d.to, "a");
    EXPECT_EQ(d.cc, (std::vector<std::string>{"c", "e"}));
}

TEST(IndexCodec, HugeListsStillFitTheLengthWord) {
    index_entry e;
    for (int i = 0; i < 40000; ++i) e.cc.push_back("cc" + std::to_string(i));
    std::string rec;
    index_entry_encode(e, rec);
    EXPECT_LE(rec.size() - 2, INDEX_MAX_RECORD);
    index_entry d;
    EXPECT_EQ(index_entry_decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rec.data()) + 2,
                                                          rec.size() - 2), d), 0);
}

TEST_F(Store, DamagedIndexIsRebuiltAndNeverTrusted) {
    write_all(s.mail("a.txt"), msg(1) + msg(2));
    ASSERT_EQ(index_build(s.cfg, "a", o), 0);
    std::string good = read_all(s.mail("a.ind"));
    struct { const char* what; std::string bytes; } damage[] = {
        {"truncated header", good.substr(0, 4)},
        {"version 2", std::string("\x02\x00", 2) + good.substr(2)},
        {"empty file", ""},
    };
    for (const auto& d : damage) {
        write_all(s.mail("a.ind"), d.bytes);
        EXPECT_EQ(index_count(s.cfg, "a"), 0) << d.what;
        EXPECT_TRUE(index_is_stale(s.cfg, "a")) << d.what;
        EXPECT_EQ(index_check_sync(s.cfg, "a", o), 0) << d.what;
        EXPECT_EQ(read_all(s.mail("a.ind")), good) << d.what;
    }
    // A record cut short: readers fail on it instead of reading past it.
    write_all(s.mail("a.ind"), good.substr(0, good.size() - 3));
    std::vector<index_entry> all;
    bool damaged = false;
    EXPECT_EQ(index_read_all(s.cfg, "a", all, &damaged), 1);
    EXPECT_TRUE(damaged);
    index_entry e;
    EXPECT_EQ(index_get(s.cfg, "a", 1, e), 0);
    EXPECT_EQ(index_get(s.cfg, "a", 2, e), -1);
    EXPECT_EQ(index_get(s.cfg, "a", 3, e), -1);
}

TEST_F(Store, GarbageInTheAreaFileGivesRecordsThatCoverIt) {
    std::string junk("\x00\xff\x01 no separator here\r\r\n\n\x7f", 25);
    write_all(s.mail("g.txt"), junk);
    ASSERT_EQ(index_build(s.cfg, "g", o), 0);
    EXPECT_EQ(index_count(s.cfg, "g"), 0);
    // Text before the first "From " line belongs to the first message, so the
    // sizes add up to the file and readers seek to the right places.
    write_all(s.mail("g.txt"), junk + msg(1) + "From \n" + "From x\n\n");
    ASSERT_EQ(index_build(s.cfg, "g", o), 0);
    ASSERT_EQ(index_count(s.cfg, "g"), 3);
    long total = 0;
    for (int i = 1; i <= 3; ++i) {
        index_entry e;
        ASSERT_EQ(index_get(s.cfg, "g", i, e), 0);
        total += e.size;
    }
    EXPECT_EQ(total, long(fs::file_size(s.mail("g.txt"))));
}

TEST_F(Store, LinesLongerThanTheReadBlockAreReadWhole) {
    // A 3 MiB body line containing "\nFrom "-free text, then a second message
    // whose Subject line straddles the reader's 1 MiB block boundary.
    std::string first = msg(1, std::string(3u << 20, 'x') + " From not a separator\n");
    size_t pad = (4u << 20) - first.size() - 120;
    first = msg(1, std::string(3u << 20, 'x') + " From not a separator\n" + std::string(pad, 'y') + "\n");
    std::string second = msg(2);
    write_all(s.mail("l.txt"), first + second);
    ASSERT_EQ(index_build(s.cfg, "l", o), 0);
    ASSERT_EQ(index_count(s.cfg, "l"), 2);
    index_entry e;
    ASSERT_EQ(index_get(s.cfg, "l", 1, e), 0);
    EXPECT_EQ(size_t(e.size), first.size());
    ASSERT_EQ(index_get(s.cfg, "l", 2, e), 0);
    EXPECT_EQ(e.subject, "message 2");
    EXPECT_EQ(e.msgid, 2);
    EXPECT_TRUE(index_matches_area(s.cfg, "l"));   // the in-memory parser agrees
}

TEST_F(Store, AppendAddsAtTheEndWithoutRewriting) {
    ASSERT_EQ(area_append_locked(s.cfg, "b", msg(1), o), 0);
    struct stat before {};
    ::stat(s.mail("b.txt").c_str(), &before);
    std::string txt1 = read_all(s.mail("b.txt")), ind1 = read_all(s.mail("b.ind"));
    // A body line that would split the message is quoted.
    ASSERT_EQ(area_append_locked(s.cfg, "b", msg(2, "From the body\n"), o), 0);
    struct stat after {};
    ::stat(s.mail("b.txt").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);   // same file, not a copy renamed in
    std::string txt2 = read_all(s.mail("b.txt")), ind2 = read_all(s.mail("b.ind"));
    EXPECT_EQ(txt2.substr(0, txt1.size()), txt1);
    EXPECT_EQ(ind2.substr(6, ind1.size() - 6), ind1.substr(6));
    EXPECT_NE(txt2.find("\n>From the body\n"), std::string::npos);
    EXPECT_EQ(index_count(s.cfg, "b"), 2);
    EXPECT_TRUE(index_matches_area(s.cfg, "b"));
    EXPECT_EQ(area_append_locked(s.cfg, "b", "not a message\n", o), -1);
}

TEST_F(Store, AppendAfterAWriterDiedMidLineRepairsTheArea) {
    write_all(s.mail("c.txt"), msg(1) + "From half@written Wed Dec 23\nSubject: cut");
    ASSERT_EQ(index_build(s.cfg, "c", o), 0);
    ASSERT_EQ(area_append_locked(s.cfg, "c", msg(3), o), 0);
    EXPECT_EQ(index_count(s.cfg, "c"), 3);
    EXPECT_TRUE(index_matches_area(s.cfg, "c"));
    index_entry e;
    ASSERT_EQ(index_get(s.cfg, "c", 3, e), 0);
    EXPECT_EQ(e.msgid, 3);   // its "From " line began a line of its own
}

TEST_F(Store, AppendRefusesToWrapTheCount) {
    write_all(s.mail("f.txt"), msg(1));
    write_all(s.mail("f.ind"), std::string("\x01\x00\xff\x7f\x00\x00", 6));
    fs::last_write_time(s.mail("f.ind"), fs::last_write_time(s.mail("f.txt")) + std::chrono::seconds(5));
    index_entry e;
    EXPECT_EQ(index_append(s.cfg, "f", e), -1);
    EXPECT_EQ(read_all(s.mail("f.ind")), std::string("\x01\x00\xff\x7f\x00\x00", 6));
    // Delivery refuses the message instead of storing text no reader would see.
    EXPECT_EQ(area_append_locked(s.cfg, "f", msg(2), o), -1);
    EXPECT_EQ(read_all(s.mail("f.txt")), msg(1));
}

TEST_F(Store, CheckSyncFollowsTheFiles) {
    // Index without text: deleted.  Text without index: built.
    write_all(s.mail("d.ind"), std::string("\x01\x00\x00\x00\x00\x00", 6));
    EXPECT_EQ(index_check_sync(s.cfg, "d", o), 0);
    EXPECT_FALSE(fs::exists(s.mail("d.ind")));
    write_all(s.mail("d.txt"), msg(1));
    EXPECT_EQ(index_check_sync(s.cfg, "d", o), 0);
    EXPECT_EQ(index_count(s.cfg, "d"), 1);
    // Text changed a moment after its index (well inside two seconds): rebuilt.
    auto t = fs::last_write_time(s.mail("d.ind"));
    write_all(s.mail("d.txt"), msg(1) + msg(2));
    fs::last_write_time(s.mail("d.txt"), t + std::chrono::milliseconds(10));
    EXPECT_EQ(index_check_sync(s.cfg, "d", o), 0);
    EXPECT_EQ(index_count(s.cfg, "d"), 2);
    EXPECT_EQ(index_check_sync(s.cfg, "missing", o), 0);
    EXPECT_EQ(index_build(s.cfg, "missing", o), IDX_NO_AREA);
}

TEST_F(Store, LocksAreExclusiveAndNamedByLevels) {
    EXPECT_EQ(lock_path("/s/mail", "ham.radio"), "/s/mail/ham/radio.lck");
    EXPECT_EQ(lock_path("/s/mail", "ham\\radio"), "/s/mail/ham/radio.lck");
    EXPECT_EQ(lock_path("/s/mqueue", ""), "/s/mqueue.lck");
    fs::create_directories(s.mail("ham"));
    EXPECT_EQ(area_lock(s.cfg, "Ham.Radio"), 0);
    EXPECT_TRUE(fs::exists(s.mail("ham/radio.lck")));
    EXPECT_EQ(area_lock(s.cfg, "ham/radio"), -1);    // however the name is typed
    EXPECT_EQ(lock_take(s.cfg.mailspool, "ham.radio"), -1);
    area_unlock(s.cfg, "ham.radio");
    EXPECT_EQ(area_lock(s.cfg, "ham.radio"), 0);
}

TEST_F(Store, StaleLocksAreClearedAndTheirAreasReindexed) {
    write_all(s.mail("ham/radio.txt"), msg(1) + msg(2));
    write_all(s.mail("ham/radio.ind"), std::string("\x01\x00\x01\x00\x01\x00", 6));   // says 1, has none
    fs::last_write_time(s.mail("ham/radio.ind"), fs::last_write_time(s.mail("ham/radio.txt")) + std::chrono::seconds(5));
    write_all(s.mail("ham/radio.lck"), "");          // its writer died holding it
    write_all(s.mail("12.lck"), "");                 // not an area: just removed
    // Held by a program that is still running (areatab): skipped by the
    // rebuild and kept by the clearing, its index left to its holder.
    write_all(s.mail("live.txt"), msg(3));
    write_all(s.mail("live.ind"), std::string("\x01\x00\x01\x00\x01\x00", 6));
    fs::last_write_time(s.mail("live.ind"), fs::last_write_time(s.mail("live.txt")) + std::chrono::seconds(5));
    ASSERT_EQ(area_lock(s.cfg, "live"), 0);
    EXPECT_TRUE(lock_is_live(s.mail("live.lck")));
    EXPECT_FALSE(lock_is_live(s.mail("12.lck")));
    EXPECT_EQ(index_rebuild_all(s.cfg, "", true, o), 0);   // busy areas are skipped
    EXPECT_FALSE(index_matches_area(s.cfg, "ham.radio"));
    EXPECT_EQ(locks_clear_rebuild(s.cfg, o), 2);
    EXPECT_FALSE(fs::exists(s.mail("ham/radio.lck")));
    EXPECT_FALSE(fs::exists(s.mail("12.lck")));
    EXPECT_TRUE(index_matches_area(s.cfg, "ham.radio"));
    EXPECT_TRUE(fs::exists(s.mail("live.lck")));
    EXPECT_FALSE(index_matches_area(s.cfg, "live"));
    area_unlock(s.cfg, "live");
    EXPECT_FALSE(lock_is_live(s.mail("live.lck")));
    EXPECT_EQ(locks_clear_rebuild(s.cfg, o), 0);
}

TEST_F(Store, ExistingNamesAreFoundWhateverTheirCase) {
    write_all(s.mail("HAM/SYSOP.TXT"), msg(1));
    area_files f = area_locate(s.cfg, "ham.sysop");
    EXPECT_EQ(f.txt, s.mail("HAM/SYSOP.TXT").string());
    EXPECT_EQ(f.ind, s.mail("HAM/sysop.ind").string());   // created lower case
    EXPECT_EQ(f.lck, s.mail("HAM/sysop.lck").string());
    ASSERT_EQ(index_build(s.cfg, "Ham.Sysop", o), 0);
    EXPECT_EQ(area_list_all(s.cfg), std::vector<std::string>{"HAM/SYSOP"});
    EXPECT_EQ(index_count(s.cfg, "HAM/SYSOP"), 1);
}

TEST_F(Store, PublicAreasComeFromTheAreasFile) {
    write_all(s.root / "spool/areas", "# comment\nall  General\n#hidden\nHam.Radio\tRadio\n");
    EXPECT_TRUE(area_is_public(s.cfg, "ALL"));
    EXPECT_TRUE(area_is_public(s.cfg, "ham/radio"));
    EXPECT_FALSE(area_is_public(s.cfg, "general"));
    EXPECT_FALSE(area_is_public(s.cfg, "#hidden"));
    EXPECT_FALSE(area_is_public(s.cfg, "ham"));
}

} // namespace

namespace {

TEST_F(Store, RewriteDropsKilledMessagesAndRecordsReadMarks) {
    std::string crlf = "From c@x Wed Dec 23 10:00:00 2026\r\nSubject: crlf\r\n\r\nbody\r\n\r\n";
    write_all(s.mail("u.txt"), msg(1) + msg(2) + crlf + msg(4));
    ASSERT_EQ(index_build(s.cfg, "u", o), 0);
    // Message 4 arrived after the session's table was made: it is kept.
    std::vector<area_mark> marks = {{true, false}, {false, true}, {false, true}};
    ASSERT_EQ(area_rewrite(s.cfg, "u", marks, true), 0);
    std::string m2 = msg(2);
    m2.insert(m2.find("\n\n") + 1, "Status: R\n");
    crlf.insert(crlf.find("\r\n\r\n") + 2, "Status: R\n");
    EXPECT_EQ(read_all(s.mail("u.txt")), m2 + crlf + msg(4));
    EXPECT_TRUE(index_matches_area(s.cfg, "u"));
    index_entry e;
    ASSERT_EQ(index_get(s.cfg, "u", 1, e), 0);
    EXPECT_EQ(e.flags, MSG_READ);
    EXPECT_FALSE(fs::exists(s.mail("u.new")));
    // Read marks in a public area (not the user's own) leave the text alone.
    std::string before = read_all(s.mail("u.txt"));
    ASSERT_EQ(area_rewrite(s.cfg, "u", {{false, true}, {false, true}, {false, true}}, false), 0);
    EXPECT_EQ(read_all(s.mail("u.txt")), before);
    // Killing everything removes the area.
    write_all(s.mail("u.inf"), "");
    ASSERT_EQ(area_rewrite(s.cfg, "u", {{true, false}, {true, false}, {true, false}}, true), 0);
    EXPECT_FALSE(fs::exists(s.mail("u.txt")));
    EXPECT_FALSE(fs::exists(s.mail("u.ind")));
    EXPECT_FALSE(fs::exists(s.mail("u.inf")));
}

TEST_F(Store, RewriteRefusesAnIndexThatDoesNotDescribeTheText) {
    write_all(s.mail("v.txt"), msg(1) + msg(2));
    ASSERT_EQ(index_build(s.cfg, "v", o), 0);
    write_all(s.mail("v.txt"), msg(1) + "extra line\n" + msg(2));
    std::string before = read_all(s.mail("v.txt"));
    EXPECT_EQ(area_rewrite(s.cfg, "v", {{true, false}}, true), REWRITE_NOT_IN_SYNC);
    EXPECT_EQ(read_all(s.mail("v.txt")), before);
    std::string path;
    int err = 0;
    EXPECT_EQ(area_rewrite(s.cfg, "nothere", {}, true, &path, &err), REWRITE_OPEN_FAILED);
    EXPECT_EQ(path, s.mail("nothere.txt").string());
    EXPECT_NE(err, 0);
}

} // namespace
