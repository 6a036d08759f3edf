// Lookups through the cache, the file and a server: a scripted server runs
// as a process on drx's own loopback, port 53, and answers each query as
// the test case says, well or badly.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include "domain/dns_msg.h"
#include "domain/domain.h"
#include "drivers/iface.h"
#include "inet/ip.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/services.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

constexpr ip_addr LOOPBACK = 0x7f000001;
using bytes = std::vector<uint8_t>;

void network_up() {
    static bool up = false;
    if (up) return;
    up = true;
    test::kernel_up();
    ip_init();
    proc_create("network", 2048, network_proc, 0, nullptr, nullptr, 0);
}

sockaddr_in in_addr(ip_addr a, uint16_t port) {
    sockaddr_in s{};
    s.family = AF_INET;
    s.addr = a;
    s.port = port;
    return s;
}

void put16(bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(bytes& b, uint32_t v) {
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}
void put_name(bytes& b, const std::string& name) {
    size_t i = 0;
    while (i < name.size()) {
        size_t dot = name.find('.', i);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(uint8_t(dot - i));
        b.insert(b.end(), name.begin() + long(i), name.begin() + long(dot));
        i = dot + 1;
    }
    b.push_back(0);
}

struct query_seen {
    uint16_t id = 0;
    std::string name;
    uint16_t type = 0;
    bytes question;      // the question section as sent
};

// A reply to q: flags, then the question again, then the answer records
// given already encoded.
bytes reply(const query_seen& q, uint16_t flags, int ancount, const bytes& answers, int nscount = 0) {
    bytes b;
    put16(b, q.id);
    put16(b, flags);
    put16(b, 1);
    put16(b, uint16_t(ancount));
    put16(b, uint16_t(nscount));
    put16(b, 0);
    b.insert(b.end(), q.question.begin(), q.question.end());
    return b.insert(b.end(), answers.begin(), answers.end()), b;
}

bytes a_record(uint32_t addr, uint32_t ttl) {
    bytes b = {0xc0, 0x0c};   // the question's name
    put16(b, T_A);
    put16(b, C_IN);
    put32(b, ttl);
    put16(b, 4);
    put32(b, addr);
    return b;
}

bytes name_record(const std::string& owner, uint16_t type, uint32_t ttl, const std::string& target,
                  int pref = -1) {
    bytes b;
    put_name(b, owner);
    put16(b, type);
    put16(b, C_IN);
    put32(b, ttl);
    bytes rd;
    if (pref >= 0) put16(rd, uint16_t(pref));
    put_name(rd, target);
    put16(b, uint16_t(rd.size()));
    b.insert(b.end(), rd.begin(), rd.end());
    return b;
}

// What the server does with one query: the datagrams to send back, each
// from port 53 or another port.
struct send_back {
    bytes msg;
    bool wrong_port = false;
};
using script = std::function<std::vector<send_back>(const query_seen&)>;

struct fake_server {
    script answer;
    std::vector<query_seen> seen;
    int sock = -1, other = -1;
    proc* p = nullptr;
};
fake_server* server_now = nullptr;

void server_proc(int, void*, void*) {
    fake_server* fs = server_now;
    for (;;) {
        uint8_t buf[600];
        sockaddr_in from{};
        int fromlen = SOCKADDR_LEN;
        int n = recvfrom(fs->sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) return;
        dns_msg m;
        if (dns_parse(std::span<const uint8_t>(buf, unsigned(n)), &m) != dns_error::none) continue;
        query_seen q;
        q.id = m.id;
        q.name = m.questions ? m.questions->name : "";
        q.type = m.questions ? m.questions->type : 0;
        q.question.assign(buf + 12, buf + n);
        dns_msg_free(&m);
        fs->seen.push_back(q);
        for (auto& s : fs->answer(q)) {
            int out = s.wrong_port ? fs->other : fs->sock;
            sendto(out, s.msg.data(), int(s.msg.size()), 0, reinterpret_cast<sockaddr*>(&from), SOCKADDR_LEN);
        }
    }
}

struct resolver : ::testing::Test {
    fake_server fs;
    int started = 1, shutting = 0;
    std::string dir, file;

    void SetUp() override {
        network_up();
        domain_reset();
        char t[] = "/tmp/drx-resolver-XXXXXX";
        dir = mkdtemp(t);
        file = dir + "/domain.txt";
        dom_host = domain_host{};
        dom_host.dfile = file.c_str();
        dom_host.startup_done = &started;
        dom_host.shutting_down = &shutting;
        dom.update = 0;
        dom.maxwait = 1;
        dom.retry = 1;
        fs.sock = socket(AF_INET, SOCK_DGRAM, 0);
        fs.other = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = in_addr(0, 53), b = in_addr(0, 5353);
        ASSERT_EQ(bind(fs.sock, reinterpret_cast<sockaddr*>(&a), SOCKADDR_LEN), 0);
        ASSERT_EQ(bind(fs.other, reinterpret_cast<sockaddr*>(&b), SOCKADDR_LEN), 0);
        server_now = &fs;
        fs.p = proc_create("fake dns", 2048, server_proc, 0, nullptr, nullptr, 0);
        test::run_ready();
        dns_server_add(LOOPBACK, 200);
    }
    void TearDown() override {
        sock_close(fs.sock);
        sock_close(fs.other);
        test::run_for(20);
        domain_reset();
        dom_host = domain_host{};
        std::system(("rm -rf " + dir).c_str());
    }

    // Run a lookup in a process of its own, as commands do.
    template <class F> void in_process(F f, uint32_t max_ms = 5000) {
        struct box { F f; bool done = false; } b{f};
        proc_create("asker", 2048, [](int, void* p, void*) {
            auto* b = static_cast<box*>(p);
            b->f();
            b->done = true;
        }, 0, &b, nullptr, 0);
        ASSERT_TRUE(test::run_until([&] { return b.done; }, max_ms));
    }
    ip_addr lookup(const char* name, uint32_t max_ms = 5000) {
        ip_addr a = 0;
        in_process([&] { a = domain_resolve(name); }, max_ms);
        return a;
    }
};

constexpr uint16_t OK_AA = 0x8580, OK = 0x8180;

} // namespace

TEST_F(resolver, AnswerIsCachedWithItsTtlAndAskedAgainWhenExpired) {
    fs.answer = [](const query_seen& q) { return std::vector<send_back>{{reply(q, OK, 1, a_record(0x0a000001, 1))}}; };
    EXPECT_EQ(lookup("host.x.test"), 0x0a000001u);
    ASSERT_EQ(fs.seen.size(), 1u);
    EXPECT_EQ(fs.seen[0].name, "host.x.test.");
    EXPECT_EQ(fs.seen[0].type, T_A);
    EXPECT_EQ(lookup("host.x.test"), 0x0a000001u);
    EXPECT_EQ(fs.seen.size(), 1u) << "the second lookup comes from the cache";
    test::run_for(2100);
    EXPECT_EQ(lookup("host.x.test"), 0x0a000001u);
    EXPECT_EQ(fs.seen.size(), 2u) << "after its TTL the record is asked for again";
    EXPECT_EQ(server_list->responses, 2u);
}

// Every bad reply is dropped: the lookup ends after its retries, the node
// goes on, and a good reply that follows a bad one in the same wait counts.
TEST_F(resolver, RepliesThatAreNotOursAreDropped) {
    struct row {
        const char* what;
        script s;
    } rows[] = {
        {"wrong id", [](const query_seen& q) {
             query_seen o = q;
             o.id = uint16_t(q.id + 1);
             return std::vector<send_back>{{reply(o, OK, 1, a_record(0x06060606, 60))}};
         }},
        {"wrong source port", [](const query_seen& q) {
             return std::vector<send_back>{{reply(q, OK, 1, a_record(0x06060606, 60)), true}};
         }},
        {"another question", [](const query_seen& q) {
             query_seen o = q;
             o.question.clear();
             put_name(o.question, "bank.x.test");
             put16(o.question, T_A);
             put16(o.question, C_IN);
             return std::vector<send_back>{{reply(o, OK, 1, a_record(0x06060606, 60))}};
         }},
        {"compression loop", [](const query_seen& q) {
             bytes m = reply(q, OK, 1, {});
             bytes rr = {uint8_t(0xc0), uint8_t(m.size())};   // points at itself
             put16(rr, T_A);
             put16(rr, C_IN);
             put32(rr, 60);
             put16(rr, 4);
             put32(rr, 0x06060606);
             m.insert(m.end(), rr.begin(), rr.end());
             return std::vector<send_back>{{m}};
         }},
        {"count past the end", [](const query_seen& q) {
             return std::vector<send_back>{{reply(q, OK, 5, a_record(0x06060606, 60))}};
         }},
        {"truncated (TC)", [](const query_seen& q) {
             return std::vector<send_back>{{reply(q, OK | 0x0200, 1, a_record(0x06060606, 60))}};
         }},
        {"a query, not a reply", [](const query_seen& q) {
             return std::vector<send_back>{{reply(q, 0x0100, 1, a_record(0x06060606, 60))}};
         }},
        {"silence", [](const query_seen&) { return std::vector<send_back>{}; }},
    };
    for (auto& r : rows) {
        cache_clear();
        fs.seen.clear();
        fs.answer = r.s;
        server_list->timeout = 200;
        std::string out;
        ip_addr a = 1;
        in_process([&] { out = test::capture([&] { a = domain_resolve("victim.x.test"); }); });
        EXPECT_EQ(a, 0u) << r.what;
        EXPECT_EQ(fs.seen.size(), 2u) << r.what << ": one query per pass, two passes";
        EXPECT_NE(out.find("No answer from the domain servers for victim.x.test."), std::string::npos)
            << r.what << ": " << out;
        domain_rr* q = rr_create(RR_LOCAL_QUESTION, "bank.x.test.", C_IN, T_A, TTL_NONE, nullptr);
        domain_rr* poisoned = cache_search(q);
        EXPECT_EQ(poisoned, nullptr) << r.what;
        rr_free_list(poisoned);
        rr_free(q);
    }
    // A bad datagram first, then the real reply, in the same wait.
    cache_clear();
    fs.seen.clear();
    fs.answer = [](const query_seen& q) {
        query_seen o = q;
        o.id = uint16_t(q.id ^ 0x5555);
        return std::vector<send_back>{{reply(o, OK, 1, a_record(0x06060606, 60))},
                                      {reply(q, OK, 1, a_record(0x0a000002, 60))}};
    };
    EXPECT_EQ(lookup("victim.x.test"), 0x0a000002u);
    EXPECT_EQ(fs.seen.size(), 1u);
}

TEST_F(resolver, TimeoutsDoubleUpToMaxwaitAndExpiredRecordsServeWhenNoneAnswers) {
    fs.answer = [](const query_seen&) { return std::vector<send_back>{}; };
    dom.maxwait = 1;
    dom.retry = 2;
    server_list->timeout = 300;
    // An expired record of the name is in the cache.
    rr_data d;
    d.addr = 0x0a000009;
    cache_store(rr_create(RR_ANSWER, "old.x.test.", C_IN, T_A, 0, &d));
    EXPECT_EQ(lookup("old.x.test", 10000), 0x0a000009u);
    EXPECT_EQ(fs.seen.size(), 3u) << "retry 2 makes three passes";
    EXPECT_EQ(server_list->timeout, 1000u) << "300 -> 600 -> 1000 (maxwait 1 s)";
    EXPECT_EQ(server_list->timeouts, 3u);
}

TEST_F(resolver, AuthoritativeNoSuchNameIsRemembered) {
    fs.answer = [](const query_seen& q) { return std::vector<send_back>{{reply(q, OK_AA | 3, 0, {})}}; };
    EXPECT_EQ(lookup("nope.x.test"), 0u);
    EXPECT_EQ(lookup("nope.x.test"), 0u);
    EXPECT_EQ(fs.seen.size(), 1u) << "the negative answer is kept 600 s";
    // Not authoritative: asked every time.
    fs.answer = [](const query_seen& q) { return std::vector<send_back>{{reply(q, OK | 3, 0, {})}}; };
    EXPECT_EQ(lookup("nope2.x.test"), 0u);
    EXPECT_EQ(lookup("nope2.x.test"), 0u);
    EXPECT_EQ(fs.seen.size(), 3u);
}

TEST_F(resolver, MailHostsAndWildcardsAndAliases) {
    // mx.x.test has an MX to mail.x.test, whose address comes from the answer.
    fs.answer = [](const query_seen& q) {
        if (q.name == "x.test." && q.type == T_MX) {
            bytes an = name_record("x.test", T_MX, 60, "mail.x.test", 10);
            return std::vector<send_back>{{reply(q, OK_AA, 1, an)}};
        }
        if (q.name == "mail.x.test." && q.type == T_A)
            return std::vector<send_back>{{reply(q, OK_AA, 1, a_record(0x0a000019, 60))}};
        if (q.name == "www.x.test." && q.type == T_A) {
            bytes an = name_record("www.x.test", T_CNAME, 60, "mail.x.test");
            return std::vector<send_back>{{reply(q, OK_AA, 1, an)}};
        }
        return std::vector<send_back>{{reply(q, OK_AA | 3, 0, {})}};
    };
    ip_addr mx = 0;
    in_process([&] { mx = domain_resolve_mail_hosts("x.test"); });
    EXPECT_EQ(mx, 0x0a000019u);
    EXPECT_EQ(lookup("www.x.test"), 0x0a000019u) << "a CNAME is followed";
    fs.seen.clear();
    in_process([&] { mx = domain_resolve_mail_hosts("a.b.c"); });
    EXPECT_EQ(mx, 0u);
    std::vector<std::string> asked;
    for (auto& q : fs.seen) asked.push_back(q.name);
    EXPECT_EQ(asked, (std::vector<std::string>{"a.b.c.", "*.b.c.", "*.c."}));
    fs.seen.clear();
    in_process([&] { mx = domain_resolve_mail_hosts("a.b.c."); });
    asked.clear();
    for (auto& q : fs.seen) asked.push_back(q.name);
    EXPECT_EQ(asked, (std::vector<std::string>{"*."})) << "the others are remembered as not existing";
}

TEST_F(resolver, DroppingTheServerDuringItsWaitIsSafe) {
    fs.answer = [](const query_seen& q) {
        dns_server_drop(LOOPBACK);
        return std::vector<send_back>{{reply(q, OK, 1, a_record(0x0a000003, 60))}};
    };
    EXPECT_EQ(lookup("h.x.test"), 0x0a000003u);
    EXPECT_EQ(server_list, nullptr);
}

TEST(ResolverLocal, QualifyNumericAndAliasChains) {
    test::kernel_up();
    domain_reset();
    int started = 1;
    dom_host = domain_host{};
    dom_host.startup_done = &started;
    mem_free(domain_suffix);
    domain_suffix = mem_strdup("x.y.");
    domain_suffix_len = 4;
    struct row { const char* in; const char* want; } rows[] = {
        {"host", "host.x.y."}, {"a.b.abc", "a.b.abc."}, {"a.b1", "a.b1.x.y."}, {"a.b.c.", "a.b.c."},
        {"[44.1.2.3]", "44.1.2.3"}, {"a.b.abcde", "a.b.abcde.x.y."},
    };
    for (auto& r : rows) {
        char* q = domain_qualify(r.in);
        EXPECT_STREQ(q, r.want) << r.in;
        mem_free(q);
    }
    EXPECT_EQ(domain_resolve("[44.1.2.3]"), 0x2c010203u);
    EXPECT_EQ(domain_resolve("10.1.2.3"), 0x0a010203u);
    domain_reset();
    // Chains of CNAMEs in the file: 9 are followed, 10 are too many.
    char t[] = "/tmp/drx-chain-XXXXXX";
    std::string dir = mkdtemp(t), file = dir + "/domain.txt";
    {
        std::ofstream f(file);
        for (int i = 0; i < 10; i++) f << "c" << i << ".x.\tIN\tCNAME\tc" << i + 1 << ".x.\n";
        f << "c10.x.\tIN\tA\t10.0.0.10\n";
    }
    dom_host.dfile = file.c_str();
    EXPECT_EQ(domain_resolve("c1.x."), 0x0a00000au) << "9 aliases";
    cache_clear();
    EXPECT_EQ(domain_resolve("c0.x."), 0u) << "10 aliases";
    // subnet off: no name for network and broadcast addresses, and no lookup.
    dom.subnet = 0;
    EXPECT_EQ(domain_resolve_name(0x0a010200, 0), nullptr);
    EXPECT_EQ(domain_resolve_name(0x0a0102ff, 0), nullptr);
    dom.subnet = 1;
    {
        std::ofstream f(file);
        f << "4.3.2.10.IN-ADDR.ARPA.\tIN\tPTR\tpc.lan.x.y.\n";
    }
    cache_clear();
    char* n = domain_resolve_name(0x0a020304, 0);
    EXPECT_STREQ(n, "pc.lan.x.y");
    mem_free(n);
    domain_suffix = mem_strdup("x.y.");
    domain_suffix_len = 4;
    n = domain_resolve_name(0x0a020304, 1);
    EXPECT_STREQ(n, "pc.lan") << "strip cuts at the suffix";
    mem_free(n);
    domain_reset();
    dom_host = domain_host{};
    std::system(("rm -rf " + dir).c_str());
}

TEST(ResolverLocal, CacheSearchPrunesBeyondItsSizeAndStoreReplaces) {
    test::kernel_up();
    domain_reset();
    dom.cache_size = 3;
    for (int i = 0; i < 10; i++) {
        rr_data d;
        d.addr = ip_addr(i);
        cache_store(rr_create(RR_ANSWER, ("h" + std::to_string(i) + ".").c_str(), C_IN, T_A, 100, &d));
    }
    EXPECT_EQ(cache_count(), 10);
    domain_rr* q = rr_create(RR_LOCAL_QUESTION, "h0.", C_IN, T_A, TTL_NONE, nullptr);
    domain_rr* r = cache_search(q);
    EXPECT_EQ(rr_count(r), 1) << "the oldest is still found";
    EXPECT_EQ(cache_count(), 3) << "three others kept";
    rr_free_list(r);
    rr_free(q);
    // The same name, class, type and data replaces the old record.
    rr_data d;
    d.addr = 9;
    cache_store(rr_create(RR_ANSWER, "h9.", C_IN, T_A, 500, &d));
    int n9 = 0;
    for (domain_rr* p = rr_cache; p; p = p->next) n9 += strcmp(p->name, "h9.") == 0;
    EXPECT_EQ(n9, 1);
    EXPECT_EQ(rr_cache->ttl, 500);
    domain_reset();
}

TEST_F(resolver, RetryZeroAsksUntilAnsweredAndAnAbortEndsAtOnce) {
    int silent = 3;
    fs.answer = [&](const query_seen& q) {
        if (silent-- > 0) return std::vector<send_back>{};
        return std::vector<send_back>{{reply(q, OK, 1, a_record(0x0a000004, 60))}};
    };
    dom.retry = 0;
    dom.maxwait = 0;                 // every wait is the 100 ms floor
    EXPECT_EQ(lookup("late.x.test"), 0x0a000004u);
    EXPECT_EQ(fs.seen.size(), 4u) << "three silent passes, then the answer";
    // Nobody answers now; the operator aborts the waiting process.
    fs.answer = [](const query_seen&) { return std::vector<send_back>{}; };
    struct box { ip_addr a = 1; bool done = false; } b;
    proc* p = proc_create("asker", 2048, [](int, void* arg, void*) {
        auto* b = static_cast<box*>(arg);
        b->a = domain_resolve("never.x.test");
        b->done = true;
    }, 0, &b, nullptr, 0);
    test::run_for(300);
    EXPECT_FALSE(b.done) << "retry 0 keeps asking";
    proc_alert(p, ALERT_ABORT);
    ASSERT_TRUE(test::run_until([&] { return b.done; }, 500));
    EXPECT_EQ(b.a, 0u);
}

// "domain translate": inet_ntoa shows a name at once when the cache or the
// domain file knows it; an unknown address shows its number without any
// wait, one background lookup fetches its name for the next time, and an
// address with no name is not asked about again at every trace line.
TEST_F(resolver, TranslateNeverWaitsAndFetchesUnknownNamesInTheBackground) {
    auto saved = services.addr_name;
    services.addr_name = domain_addr_name;
    {
        std::ofstream f(file);
        f << "4.3.2.10.IN-ADDR.ARPA.\tIN\tPTR\tpc.lan.x.y.\n";
    }
    fs.answer = [](const query_seen& q) {
        if (q.name == "7.0.0.10.IN-ADDR.ARPA." && q.type == T_PTR)
            return std::vector<send_back>{{reply(q, OK_AA, 1, name_record(q.name, T_PTR, 600, "far.example"))}};
        return std::vector<send_back>{{reply(q, OK | 3, 0, {})}};
    };
    EXPECT_STREQ(inet_ntoa(0x0a020304), "10.2.3.4") << "off by default";
    dom.translate = 1;
    EXPECT_STREQ(inet_ntoa(0x0a020304), "pc") << "stripped after the first dot";
    dom.verbose = 1;
    EXPECT_STREQ(inet_ntoa(0x0a020304), "pc.lan.x.y");
    dom.verbose = 0;
    EXPECT_STREQ(inet_ntoa_numeric(0x0a020304), "10.2.3.4") << "files and protocols keep numbers";

    EXPECT_STREQ(inet_ntoa(0x0a000007), "10.0.0.7") << "unknown: the number, without waiting";
    EXPECT_TRUE(fs.seen.empty()) << "nothing was asked while the caller waited";
    ASSERT_TRUE(test::run_until([&] { return inet_ntoa(0x0a000007)[0] == 'f'; }, 3000));
    EXPECT_STREQ(inet_ntoa(0x0a000007), "far");
    EXPECT_EQ(fs.seen.size(), 1u);

    EXPECT_STREQ(inet_ntoa(0x0a000008), "10.0.0.8");
    ASSERT_TRUE(test::run_until([&] { return proc_find_name("domain translate") == nullptr && fs.seen.size() >= 2; }, 5000));
    size_t asked = fs.seen.size();
    for (int i = 0; i < 5; i++) EXPECT_STREQ(inet_ntoa(0x0a000008), "10.0.0.8");
    test::run_for(100);
    EXPECT_EQ(fs.seen.size(), asked) << "an address without a name is not asked again at once";
    services.addr_name = saved;
}
