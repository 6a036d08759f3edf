// Header lines into index records: classification, addresses, dates and
// the effect of each header, as tables of cases.
#include <gtest/gtest.h>

#include "mail/area_index.h"
#include "mail/mail_format_helpers.h"

using namespace drx;

namespace {

TEST(HeaderType, ClassifiesByTableAndRejectsNonHeaders) {
    struct { const char* line; int want; } cases[] = {
        {"From: a@b", H_FROM},
        {"from: a@b", H_FROM},                 // case ignored
        {"SUBJECT: x", H_SUBJECT},
        {"Newsgroups: a.b", H_NEWSGROUPS},
        {"Newsgroup: a.b", H_UNKNOWN},         // without s: unknown
        {"X-Mailer: foo", H_UNKNOWN},
        {"Subject:x", H_UNKNOWN},              // the name includes its blank
        {"From a@b Wed Dec 23", H_NONE},       // no ':' before the first blank
        {"hello world: x", H_NONE},
        {"", H_NONE},
        {"X-BBS-Hold: ", H_BBSHOLD},
        {"Received: from x", H_RECEIVED},
    };
    for (const auto& c : cases) EXPECT_EQ(header_type(c.line), c.want) << c.line;
}

TEST(AddressExtract, AngleBracketsThenFirstWordOutsideComments) {
    struct { const char* line; const char* want; } cases[] = {
        {"From: Joe Bloggs <joe@x.org>", "joe@x.org"},
        {"From: <  joe@x.org>", "joe@x.org"},             // blanks after '<' skipped
        {"From: joe@x.org (Joe Bloggs)", "joe@x.org"},
        {"From: (Joe (the) Bloggs) joe@x.org", "joe@x.org"}, // nested comment skipped
        {"To: ,  a@b, c@d", "a@b"},
        {"To:\ta@b", "a@b"},
        {"To: a@b>", "a@b>"},                             // '>' without '<'
        {"Reply-To: <>", ""},
    };
    for (const auto& c : cases) {
        auto got = address_extract(c.line);
        ASSERT_TRUE(got.has_value()) << c.line;
        EXPECT_EQ(*got, c.want) << c.line;
    }
    EXPECT_FALSE(address_extract("no colon here").has_value());
    EXPECT_FALSE(address_extract("To:   ").has_value());
    EXPECT_FALSE(address_extract("To: (only a comment)").has_value());
}

TEST(DateParse, CenturiesAndLayoutsComeBackRight) {
    mailtest::use_utc();
    struct { const char* text; uint32_t want; } cases[] = {
        {"Wed, 23 Dec 2026 10:00:00 +0000", 1798020000},
        {"Wed, 23 Dec 26 10:00:00 UTC", 1798020000},     // two digits: 2026, not 1926
        {"23 Dec 126 10:00:00 UTC", 1798020000},         // years since 1900
        {"  23 dec 2026 10:00:00", 1798020000},          // month case ignored
        {"Thu, 31 Dec 98 23:59:59 GMT", 915148799},      // 1998
        {"Sat, 01 Jan 00 00:00:00 GMT", 946684800},      // 2000
        {"Wed, 23 Xyz 2026 10:00:00", 0},                // no month
        {"Wed, 23 Dec 26 10:00", 0},                     // fewer than 17 characters
        {"", 0},
        {"garbage", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(date_parse(c.text), c.want) << c.text;
}

TEST(HeaderToEntry, EachHeaderSetsItsField) {
    index_entry e;
    index_entry_reset(e, false);
    for (const char* l : {"Apparently-To: first", "To: second@x", "Apparently-To: third", "Subject: hello\r",
                          "Status: O", "Cc: a,  b ,\tc,,", "X-Forwarded-To: DB0AAA", "X-Forwarded-To: ",
                          "Newsgroup: ignored", "Message-Id: <id@host>", "Reply-To: r@x (R)",
                          "X-BBS-Msg-Type: T", "Approved: nobody"})
        header_to_entry(l, e);
    EXPECT_EQ(e.to, "second@x");
    EXPECT_EQ(e.subject, "hello");
    EXPECT_EQ(e.flags, 0);                              // Status O is not read
    EXPECT_EQ(e.cc, (std::vector<std::string>{"a", "b ", "c"}));   // empty pieces dropped
    EXPECT_EQ(e.forwarded_to, (std::vector<std::string>{"DB0AAA"}));
    EXPECT_EQ(e.message_id, "id@host");
    EXPECT_EQ(e.reply_to, "r@x");
    EXPECT_EQ(e.type, 'T');
    EXPECT_FALSE(e.from.has_value());
    header_to_entry("Status: R", e);
    header_to_entry("X-BBS-Hold: yes", e);
    EXPECT_EQ(e.flags, MSG_READ | MSG_HOLD);

    index_entry p;
    index_entry_reset(p, true);
    EXPECT_EQ(p.type, 'B');
    header_to_entry("To: x@y", p);
    header_to_entry("Apparently-To: z", p);
    EXPECT_EQ(p.to, "x@y");                             // after To it is ignored
}

TEST(AreaNames, LevelsAndComparisons) {
    EXPECT_EQ(area_normalise("ham.radio"), "ham/radio");
    EXPECT_EQ(area_normalise("ham\\radio"), "ham/radio");
    EXPECT_EQ(area_normalise("/a//b/"), "a/b");
    EXPECT_EQ(area_normalise("..\\..\\etc.passwd"), "etc/passwd");   // no way above the spool
    EXPECT_TRUE(area_names_equal("Ham.Radio", "ham/radio"));
    EXPECT_TRUE(area_names_equal("ham\\radio", "HAM.RADIO"));
    EXPECT_FALSE(area_names_equal("ham.radio", "ham.radios"));
}

} // namespace
