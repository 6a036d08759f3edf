// The mail queue and local delivery: sequence numbers, the date text,
// address classes, aliases, job files, copies into areas, notices, and the
// codecs of the SMTP conversation.
#include <gtest/gtest.h>

#include "console/general.h"
#include "console/startup.h"
#include "mail/mail_format_helpers.h"
#include "mail/mail_lock.h"
#include "mail/mail_queue.h"
#include "mail/smtp.h"

using namespace drx;
using namespace mailtest;

namespace {

class Queue : public ::testing::Test {
protected:
    scratch_root s;
    std::string mq, rq, alias, log, spool, areas, rewrite;
    char host[16] = "drx.test";
    void SetUp() override {
        use_utc();
        mq = (s.root / "spool/mqueue").string();
        rq = (s.root / "spool/rqueue").string();
        alias = (s.root / "alias").string();
        log = (s.root / "spool/mail.log").string();
        spool = s.cfg.mailspool;
        areas = s.cfg.arealist;
        rewrite = (s.root / "rewrite").string();
        paths.Mailqdir = mq.data();
        paths.Routeqdir = rq.data();
        paths.Alias = alias.data();
        paths.Maillog = log.data();
        paths.Mailspool = spool.data();
        paths.Arealist = areas.data();
        paths.Rewritefile = rewrite.data();
        host_name = host;
        smtp_cfg = smtp_settings{};
    }
    void TearDown() override {
        paths = path_settings{};
        host_name = nullptr;
    }
    static FILE* message(const std::string& text) {
        FILE* f = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), f);
        std::rewind(f);
        return f;
    }
    std::string area(const std::string& rel) { return read_all(s.mail(rel)); }
    std::vector<std::string> jobs() {
        std::vector<std::string> v;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(mq, ec))
            if (e.path().extension() == ".wrk") v.push_back(read_all(e.path()));
        std::sort(v.begin(), v.end());
        return v;
    }
};

const char* const received =
    "Received: from c.example by drx.test (ZAVO 1) with SMTP\n"
    "\tid AA7 ; Sat, 26 Dec 126 01:00:00 UTC\n";

TEST_F(Queue, SequenceNumbersWrapAndStartAtOne) {
    EXPECT_EQ(seq_next(), 1);   // no file yet
    EXPECT_EQ(seq_next(), 2);
    std::string seq = mq + "/sequence.seq";
    struct { const char* stored; long next; } rows[] = {
        {"99999", 100000}, {"100000", 2}, {"0", 2}, {"-4", 2}, {"junk", 2}, {"41\n", 42},
    };
    for (auto& r : rows) {
        write_all(seq, r.stored);
        EXPECT_EQ(seq_next(), r.next) << r.stored;
        EXPECT_EQ(read_all(seq), std::to_string(r.next));
    }
}

TEST_F(Queue, DateTextCarriesTheWholeYearAndReadsBack) {
    EXPECT_EQ(date_text(0), "Thu, 01 Jan 1970 00:00:00 UTC\n");
    EXPECT_EQ(date_text(1798246800), "Sat, 26 Dec 2026 01:00:00 UTC\n");
    // The index reads its own text back, and areas written with the year
    // counted from 1900 or in two digits read back as the same moment.
    for (const char* text : {"Sat, 26 Dec 2026 01:00:00 UTC", "Sat, 26 Dec 126 01:00:00 UTC",
                             "Sat, 26 Dec 26 01:00:00 UTC"})
        EXPECT_EQ(date_parse(text), 1798246800u) << text;
    EXPECT_EQ(date_parse(date_text(1798246800)), 1798246800u);
}

TEST_F(Queue, AddressClasses) {
    struct { const char* in; int kind; const char* out; } rows[] = {
        {"alice", ADDR_LOCAL, "alice"},
        {"alice@drx.test", ADDR_LOCAL, "alice"},
        {"Alice@DRX.TEST", ADDR_LOCAL, "Alice"},
        {"a.b\\c/d", ADDR_LOCAL, "a.b\\c/d"},
        {"x@10.1.2.3", ADDR_REMOTE, "x@10.1.2.3"},
        {"x@127.0.0.1", ADDR_LOCAL, "x"},
        {"x%10.1.2.3", ADDR_REMOTE, "x@10.1.2.3"},
        {"x%nowhere.invalid", ADDR_BAD, "x@nowhere.invalid"},
        {"x@nowhere.invalid", ADDR_BAD, "x@nowhere.invalid"},
        {"!bang", ADDR_BAD, "!bang"},
        {"sp ace", ADDR_BAD, "sp ace"},
        {"star*", ADDR_BAD, "star*"},
        {"8bit\xe9", ADDR_BAD, "8bit\xe9"},
        {"", ADDR_BAD, ""},
        {"@drx.test", ADDR_BAD, ""},
    };
    for (auto& r : rows) {
        std::string a = r.in;
        EXPECT_EQ(addr_class(a), r.kind) << r.in;
        EXPECT_EQ(a, r.out) << r.in;
    }
    // A gateway gives every host a route; queue mode takes everything here.
    smtp_gateway = "10.9.9.9";
    std::string a = "x@nowhere.invalid";
    EXPECT_EQ(addr_class(a), ADDR_REMOTE);
    smtp_gateway.clear();
    smtp_cfg.queue_mode = 1;
    a = "x@nowhere.invalid";
    EXPECT_EQ(addr_class(a), ADDR_LOCAL);
    a = "star*";
    EXPECT_EQ(addr_class(a), ADDR_LOCAL);
}

TEST_F(Queue, AliasesWithContinuationLinesAndComments) {
    write_all(alias,
               "# comment line\n"
               "\n"
               "staffx nobody\n"
               "staff alice, bob@10.0.0.1\tcarol # not dave\n"
               "  erin,\n"
               "\tfrank@10.0.0.2\n"
               "next grace\n"
               " more\n");
    auto expand = [](const std::string& name) {
        rcpt* l = nullptr;
        rcpt_expand(&l, name);
        std::vector<std::string> v;
        for (rcpt* r = l; r; r = r->next) v.push_back(r->addr + (r->kind == RCPT_REMOTE ? "/R" : "/L"));
        rcpt_free(l);
        return v;
    };
    // Built at the head: the last address of the entry comes first.
    EXPECT_EQ(expand("staff"), (std::vector<std::string>{"frank@10.0.0.2/R", "erin/L", "carol/L", "bob@10.0.0.1/R", "alice/L"}));
    EXPECT_EQ(expand("next"), (std::vector<std::string>{"more/L", "grace/L"}));
    EXPECT_EQ(expand("Staff"), (std::vector<std::string>{"Staff/L"}));   // names match exactly
    EXPECT_EQ(expand("nobody"), (std::vector<std::string>{"nobody/L"}));
}

TEST_F(Queue, JobFilesAsOtherToolsReadThem) {
    FILE* m = message("Subject: hi\n\nbody\n");
    rcpt* l = nullptr;
    rcpt_add(&l, "b@10.0.0.1", RCPT_REMOTE);
    rcpt_add(&l, "a@10.0.0.1", RCPT_REMOTE);
    ASSERT_EQ(job_queue(m, "10.0.0.1", l, "me@drx.test"), 0);
    EXPECT_EQ(read_all(mq + "/1.txt"), "Subject: hi\n\nbody\n");
    EXPECT_EQ(read_all(mq + "/1.wrk"), "10.0.0.1\nme@drx.test\na@10.0.0.1\nb@10.0.0.1\n");
    EXPECT_FALSE(fs::exists(mq + "/1.lck"));
    // A job still queued is never overwritten when the numbers start again
    // (a lost sequence file starts at 1).
    fs::remove(mq + "/sequence.seq");
    std::rewind(m);
    ASSERT_EQ(job_queue(m, "h", l, ""), 0);
    EXPECT_EQ(read_all(mq + "/1.wrk"), "10.0.0.1\nme@drx.test\na@10.0.0.1\nb@10.0.0.1\n");
    EXPECT_EQ(read_all(mq + "/2.wrk"), "h\n\na@10.0.0.1\nb@10.0.0.1\n");
    // Queue mode writes its own form in its own directory.
    std::rewind(m);
    ASSERT_EQ(rqueue_job(m, "me", l), 0);
    EXPECT_EQ(read_all(rq + "/3.wrk"), "From: me\nTo: a@10.0.0.1\nTo: b@10.0.0.1\n");
    std::string lg = read_all(log);
    EXPECT_NE(lg.find(" queue job 1 To: a@10.0.0.1 From: me@drx.test\n"), std::string::npos) << lg;
    EXPECT_NE(lg.find(" rqueue job 3 From: me\n"), std::string::npos) << lg;
    rcpt_free(l);
    std::fclose(m);
}

TEST_F(Queue, DeliverGroupsRemoteByHostAndCopiesLocally) {
    std::string text = std::string(received) +
                       "Message-Id: <5@drx.test>\nCc: someone\nSubject: s\n\nFrom here\nbody\n";
    FILE* m = message(text);
    rcpt* l = nullptr;
    rcpt_add(&l, "x@10.0.0.1", RCPT_REMOTE);
    rcpt_add(&l, "bob", RCPT_LOCAL);
    rcpt_add(&l, "y@10.0.0.2", RCPT_REMOTE);
    rcpt_add(&l, "z@10.0.0.1", RCPT_REMOTE);
    rcpt_add(&l, "alice", RCPT_LOCAL);
    ASSERT_EQ(deliver(m, "s@else.where", l), 0);
    EXPECT_EQ(jobs(), (std::vector<std::string>{"10.0.0.1\ns@else.where\nx@10.0.0.1\nz@10.0.0.1\n",
                                                "10.0.0.2\ns@else.where\ny@10.0.0.2\n"}));
    std::string a = area("alice.txt"), b = area("bob.txt");
    EXPECT_EQ(a.substr(0, 18), "From s@else.where ");
    // The first copy keeps the identifier; the second gets its own.  Only
    // Cc: no Apparently-To.  A body "From " line is quoted.
    EXPECT_NE(a.find("Message-Id: <5@drx.test>\n"), std::string::npos);
    EXPECT_EQ(b.find("Message-Id: <5@drx.test>\n"), std::string::npos);
    EXPECT_NE(b.find("Message-Id: <"), std::string::npos);
    EXPECT_EQ(a.find("Apparently-To"), std::string::npos);
    EXPECT_NE(a.find("\n\n>From here\nbody\n\n"), std::string::npos) << a;
    // The index knows the message number and arrival from the trace header.
    std::vector<index_entry> idx;
    ASSERT_EQ(index_read_all(s.cfg, "alice", idx), 1);
    EXPECT_EQ(idx[0].msgid, 7);
    EXPECT_EQ(idx[0].received, 1798246800u);
    rcpt_free(l);
    std::fclose(m);
}

TEST_F(Queue, LocalCopyEdges) {
    struct { const char* text; const char* who; const char* want_tail; } rows[] = {
        // Neither To nor Cc: Apparently-To names the recipient.
        {"Subject: a\n\nbody\n", "carol", "Subject: a\nApparently-To: carol\n\nbody\n\n"},
        // Headers up to the end of file: no empty line, no body.
        {"Subject: b\nTo: x", "dave", "Subject: b\nTo: x\n"},
        // A foreign Message-Id stays on every copy.
        {"Message-Id: <1@far.away>\nTo: x\n\nb\n", "erin", "Message-Id: <1@far.away>\nTo: x\n\nb\n\n"},
    };
    for (auto& r : rows) {
        FILE* m = message(r.text);
        ASSERT_EQ(deliver_one(m, "s", r.who), 0) << r.text;
        std::string a = area(std::string(r.who) + ".txt");
        ASSERT_GE(a.size(), strlen(r.want_tail));
        EXPECT_EQ(a.substr(a.find('\n') + 1), r.want_tail) << r.text;
        std::fclose(m);
    }
    // A name with dots is a hierarchical area; its directories are made.
    FILE* m = message("To: x\n\nb\n");
    ASSERT_EQ(deliver_one(m, "s", "sys.ops.logs@drx.test"), 0);
    EXPECT_TRUE(fs::exists(s.mail("sys/ops/logs.txt")));
    // Local name with and without this host: the same area.
    std::rewind(m);
    ASSERT_EQ(deliver_one(m, "s", "frank@DRX.test"), 0);
    std::rewind(m);
    ASSERT_EQ(deliver_one(m, "s", "frank"), 0);
    EXPECT_EQ(index_count(s.cfg, "frank"), 2);
    std::rewind(m);
    EXPECT_EQ(deliver_one(m, "s", "bad name"), 1);
    std::fclose(m);
}

TEST_F(Queue, BusyAreaBecomesAJobForThisHost) {
    ASSERT_EQ(area_lock(s.cfg, "alice"), 0);
    FILE* m = message("To: alice\n\nb\n");
    ASSERT_EQ(deliver_one(m, "s", "alice"), 0);
    EXPECT_FALSE(fs::exists(s.mail("alice.txt")));
    EXPECT_EQ(jobs(), (std::vector<std::string>{"drx.test\ns\nalice\n"}));
    // The runner's local path: still busy keeps it, free delivers it.
    EXPECT_EQ(deliver_local(m, "s", "alice", 0), LOCAL_BUSY);
    area_unlock(s.cfg, "alice");
    EXPECT_EQ(deliver_local(m, "s", "alice", 0), LOCAL_OK);
    EXPECT_EQ(index_count(s.cfg, "alice"), 1);
    std::fclose(m);
}

// A runner killed between the append and the job's removal delivers the
// job again after the restart; the area keeps one copy.  Another message,
// or the same text after a different one, is stored as usual.
TEST_F(Queue, RedeliveryAfterACrashIsStoredOnce) {
    FILE* m = message("Message-Id: <5@drx.test>\nTo: alice\nSubject: once\n\nbody\n");
    FILE* other = message("Message-Id: <6@drx.test>\nTo: alice\nSubject: other\n\nbody\n");
    EXPECT_EQ(deliver_local(m, "s", "alice", 0), LOCAL_OK);
    EXPECT_EQ(deliver_local(m, "s", "alice", 0), LOCAL_OK);
    EXPECT_EQ(index_count(s.cfg, "alice"), 1);
    EXPECT_EQ(deliver_local(other, "s", "alice", 0), LOCAL_OK);
    EXPECT_EQ(deliver_local(m, "s", "alice", 0), LOCAL_OK);
    EXPECT_EQ(index_count(s.cfg, "alice"), 3);
    EXPECT_TRUE(index_matches_area(s.cfg, "alice"));
    std::fclose(m);
    std::fclose(other);
}

TEST_F(Queue, FailureNoticeAndReturnReceipt) {
    FILE* m = message(std::string(received) + "From: x@far\nErrors-To: <errs@drx.test>\nSubject: orig\n\nthe body\n");
    ASSERT_EQ(notice_send(m, "sender", {"While talking to far:", ">>> RCPT TO:<n@far>", "<<< 550 no"}, true), 0);
    std::string a = area("errs.txt");   // Errors-To wins for a failure
    EXPECT_EQ(a.substr(0, 6), "From  ");   // empty sender
    for (const char* want :
         {"\nFrom: MAILER-DAEMON@drx.test (Mail Delivery Subsystem)\n", "\nTo: errs@drx.test\n",
          "\nSubject: Failed mail\n", "\n  ===== transcript follows =====\n\nWhile talking to far:\n>>> RCPT TO:<n@far>\n<<< 550 no\n\n",
          "  ===== Unsent message follows ====\nReceived: from c.example", "Subject: orig\n\nthe body\n"})
        EXPECT_NE(a.find(want), std::string::npos) << want << "\n" << a;
    ASSERT_EQ(notice_send(m, "rr", {}, false), 0);
    std::string r = area("rr.txt");
    EXPECT_NE(r.find("\nSubject: Return receipt\n"), std::string::npos);
    EXPECT_NE(r.find("  ===== Message header follows ====\n"), std::string::npos);
    EXPECT_EQ(r.find("the body"), std::string::npos);
    std::fclose(m);
    FILE* n = message("Subject: none\n\nb\n");
    EXPECT_EQ(notice_send(n, "", {}, true), -1);   // nobody to tell
    std::fclose(n);
}

TEST_F(Queue, ReturnReceiptWhenTracing) {
    // The receipt goes with the new-mail notice, which SMTP tracing turns on.
    const std::string text = "Return-Receipt-To: <rr@drx.test>\nTo: x\n\nbody\n";
    FILE* m = message(text);
    ASSERT_EQ(deliver_one(m, "s", "gina"), 0);
    EXPECT_FALSE(fs::exists(s.mail("rr.txt")));
    smtp_cfg.trace = 1;
    std::rewind(m);
    ASSERT_EQ(deliver_one(m, "s", "gina"), 0);
    std::string r = area("rr.txt");
    EXPECT_NE(r.find("\nSubject: Return receipt\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Return-Receipt-To: <rr@drx.test>\nTo: x\n"), std::string::npos) << r;
    EXPECT_EQ(index_count(s.cfg, "gina"), 2);
    std::fclose(m);
}

TEST(SmtpCodec, CommandTable) {
    struct { const char* line; smtp_verb verb; const char* arg; } rows[] = {
        {"helo  host.x", SMTP_HELO, "host.x"}, {"helox", SMTP_HELO, "x"}, {"noop", SMTP_NOOP, ""},
        {"mail from:<a@b>", SMTP_MAIL, "<a@b>"}, {"mail from: <a>", SMTP_MAIL, "<a>"},
        {"mail from :<a>", SMTP_UNKNOWN, ""}, {"rcpt to:<x>", SMTP_RCPT, "<x>"}, {"quit", SMTP_QUIT, ""},
        {"help", SMTP_HELP, ""}, {"data", SMTP_DATA, ""}, {"rset", SMTP_RSET, ""}, {"expn a", SMTP_EXPN, "a"},
        {"xlzw 12 0", SMTP_XLZW, "12 0"}, {"ehlo x", SMTP_UNKNOWN, ""}, {"dat", SMTP_UNKNOWN, ""},
        {"", SMTP_UNKNOWN, ""}, {"HELO x", SMTP_UNKNOWN, ""},   // the server folds case first
    };
    for (auto& r : rows) {
        std::string_view arg;
        EXPECT_EQ(smtp_command(r.line, arg), r.verb) << r.line;
        EXPECT_EQ(arg, r.arg) << r.line;
    }
    std::string a;
    EXPECT_TRUE(smtp_angle_addr("<>", a));
    EXPECT_EQ(a, "");
    EXPECT_TRUE(smtp_angle_addr("x <a@b> size=1", a));
    EXPECT_EQ(a, "a@b");
    EXPECT_FALSE(smtp_angle_addr("<a@b", a));
    EXPECT_FALSE(smtp_angle_addr("a@b>", a));
}

TEST(SmtpCodec, ReplyLinesAndControlFiles) {
    struct { const char* line; int code; bool last; } rows[] = {
        {"250 Ok", 250, true}, {"250-first", 250, false}, {"220", 220, true}, {"4x1 no", -1, true},
        {"", -1, true}, {"99", -1, true}, {"554-", 554, false},
    };
    for (auto& r : rows) {
        bool last = false;
        EXPECT_EQ(smtp_reply_code(r.line, &last), r.code) << r.line;
        EXPECT_EQ(last, r.last) << r.line;
    }
    smtp_job_ctl j;
    ASSERT_TRUE(smtp_job_parse("h\r\ns@x\na\n\nb", j));
    EXPECT_EQ(j.host, "h");
    EXPECT_EQ(j.sender, "s@x");
    EXPECT_EQ(j.rcpts, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(smtp_job_format(j), "h\ns@x\na\nb\n");
    ASSERT_TRUE(smtp_job_parse("h\n\nr\n", j));   // an empty sender is a notice
    EXPECT_EQ(j.sender, "");
    EXPECT_FALSE(smtp_job_parse("h\ns\n", j));   // nobody to send to
    EXPECT_FALSE(smtp_job_parse("\ns\nr\n", j));
    EXPECT_FALSE(smtp_job_parse("", j));
}

} // namespace
