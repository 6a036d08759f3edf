// The domain file: lines into records and back, the search, and the update
// that merges the cache into the file.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include "domain/dfile.h"
#include "domain/domain.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

void set_suffix(const char* s) {
    mem_free(domain_suffix);
    domain_suffix = s ? mem_strdup(s) : nullptr;
    domain_suffix_len = s ? unsigned(strlen(s)) : 0;
}

// All records of a text, each written back as a line.
std::string read_all(const std::string& text) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    std::string out;
    domain_rr* prev = nullptr;
    while (domain_rr* r = dfile_read_record(f, prev)) {
        char line[2048];
        if (dfile_format_record(r, line, sizeof line) > 0) out += line;
        rr_free(prev);
        prev = r;
    }
    rr_free(prev);
    fclose(f);
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct temp_dir {
    std::string path;
    temp_dir() {
        char t[] = "/tmp/drx-dfile-XXXXXX";
        path = mkdtemp(t);
    }
    ~temp_dir() { std::system(("rm -rf " + path).c_str()); }
};

} // namespace

TEST(DomainFile, LinesReadAsTheFormatSays) {
    set_suffix(nullptr);
    struct row {
        const char* what;
        const char* text;
        const char* want;
    } rows[] = {
        {"a blank first column repeats the owner",
         "host.x.y.\tIN\tA\t10.0.0.1\n  IN A 10.0.0.2\n",
         "host.x.y.\tIN\tA\t10.0.0.1\nhost.x.y.\tIN\tA\t10.0.0.2\n"},
        {"@ without origin or suffix is the built-in domain", "@ 60 IN A 1.2.3.4\n",
         "ampr.org.\t60\tIN\tA\t1.2.3.4\n"},
        {"no TTL stays without TTL", "h.x. IN CNAME other.x.\n", "h.x.\tIN\tCNAME\tother.x.\n"},
        {"a record over three lines", "z.x. 3600 IN SOA ns.x. admin.x. (\n 1 2\n 3 4 5 )\n",
         "z.x.\t3600\tIN\tSOA\tns.x.\tadmin.x.\t1\t2\t3\t4\t5\n"},
        {"parentheses on one line", "m.x. IN MX ( 10 mx.x. )\n", "m.x.\tIN\tMX\t10\tmx.x.\n"},
        {"unknown type in braces, no data", "host\tIN\t{99}\n", "host.\tIN\t{99}\n"},
        {"relative name under $origin without suffix gets only a dot",
         "$origin x.y.\nhost IN A 1.1.1.1\n", "$origin x.y.\nhost.\tIN\tA\t1.1.1.1\n"},
        {"comments, short lines and text after ;", "# c\n; c\n\nh.x. IN A 1.2.3.4 ; note\n",
         "h.x.\tIN\tA\t1.2.3.4\n"},
        {"class in angle brackets, type only", "h.x. <3> TXT hello\n", "h.x.\t<3>\tTXT\thello\n"},
        {"no class token means IN", "h.x. 5 PTR p.x.\n", "h.x.\t5\tIN\tPTR\tp.x.\n"},
        {"HINFO and MX", "h.x. IN HINFO PC DOS\nh.x. IN MX 5 mx.x.\n",
         "h.x.\tIN\tHINFO\tPC\tDOS\nh.x.\tIN\tMX\t5\tmx.x.\n"},
        {"A with a name is not an address", "h.x. IN A somewhere\n", "h.x.\tIN\tA\n"},
        {"unfinished ( at the end is dropped", "h.x. IN A 1.2.3.4\nz.x. IN SOA a. b. ( 1 2\n",
         "h.x.\tIN\tA\t1.2.3.4\n"},
        {"CRLF line ends", "h.x. IN A 1.2.3.4\r\n", "h.x.\tIN\tA\t1.2.3.4\n"},
    };
    for (const auto& r : rows) EXPECT_EQ(read_all(r.text), r.want) << r.what;
}

TEST(DomainFile, OriginAndSuffixCompleteRelativeNames) {
    set_suffix("x.y.");
    EXPECT_EQ(read_all("$origin z.y.\nhost IN A 1.1.1.1\n@ IN A 1.1.1.2\n"),
              "$origin z.y.\nhost.z.y.\tIN\tA\t1.1.1.1\nz.y.\tIN\tA\t1.1.1.2\n");
    EXPECT_EQ(read_all("@ IN A 1.1.1.3\n"), "x.y.\tIN\tA\t1.1.1.3\n");
    set_suffix(nullptr);
}

TEST(DomainFile, OverlongLinesAreCutNotSplit) {
    // A 300-character line must not become a second record from its tail.
    std::string text = "h.x. IN TXT " + std::string(300, 'a') + " IN A 6.6.6.6\nk.x. IN A 1.2.3.4\n";
    std::string out = read_all(text);
    EXPECT_EQ(out.find("6.6.6.6"), std::string::npos) << out;
    EXPECT_NE(out.find("k.x.\tIN\tA\t1.2.3.4\n"), std::string::npos) << out;
    // A record whose line would not read back whole is not formatted.
    domain_rr* r = rr_create(RR_ANSWER, (std::string(200, 'n') + ".").c_str(), C_IN, T_CNAME, 5, nullptr);
    r->data.name = mem_strdup((std::string(200, 't') + ".").c_str());
    rr_set_rdlength(r);
    char line[DFILE_LINE_MAX + 2];
    EXPECT_EQ(dfile_format_record(r, line, sizeof line), -1);
    rr_free(r);
}

namespace {

struct dfile_fixture : ::testing::Test {
    temp_dir dir;
    std::string file, tmp;
    int shutting = 0, started = 1;
    void SetUp() override {
        test::kernel_up();
        domain_reset();
        file = dir.path + "/domain.txt";
        tmp = dir.path + "/domain.tmp";
        dom_host = domain_host{};
        dom_host.dfile = file.c_str();
        dom_host.shutting_down = &shutting;
        dom_host.startup_done = &started;
    }
    void TearDown() override {
        domain_reset();
        dom_host = domain_host{};
    }
    void write(const std::string& text) { std::ofstream(file) << text; }
    domain_rr* question(const char* name, uint16_t type) {
        return rr_create(RR_LOCAL_QUESTION, name, C_IN, type, TTL_NONE, nullptr);
    }
    domain_rr* answer(const char* name, ip_addr a, int32_t ttl) {
        rr_data d;
        d.addr = a;
        return rr_create(RR_ANSWER, name, C_IN, T_A, ttl, &d);
    }
    // Store as a reply would, and let the update run to its end.
    void learn_and_update(domain_rr* list) {
        cache_store(list);
        dom.cache_wait = 0;
        dfile_schedule_update();
        ASSERT_TRUE(test::run_until([] { return update_proc == nullptr; }, 3000));
    }
};

} // namespace

TEST_F(dfile_fixture, SearchAgesByTheFileTimeAndStopsAfterItsName) {
    write("a.x.\t100\tIN\tA\t10.0.0.1\na.x.\t100\tIN\tA\t10.0.0.2\nb.x.\tIN\tA\t10.0.0.3\n"
          "a.x.\tIN\tA\t10.0.0.9\n");
    // The file was written 30 seconds ago.
    struct utimbuf t{time(nullptr) - 30, time(nullptr) - 30};
    utime(file.c_str(), &t);
    rr_free_list(cache_search(nullptr));       // sets last_aging to now
    domain_rr* q = question("a.x.", T_A);
    domain_rr* r = dfile_search(q);
    ASSERT_EQ(rr_count(r), 2) << "the search stops at the first other name after its matches";
    EXPECT_NEAR(r->ttl, 70, 2);
    EXPECT_EQ(r->next->data.addr, 0x0a000002u);
    rr_free_list(r);
    rr_free(q);
    EXPECT_EQ(dfile_readers, 0);
}

TEST_F(dfile_fixture, FirstUpdateCreatesTheFileAndRestartReadsItBack) {
    domain_rr* list = answer("new.x.", 0x0a000001, 500);
    rr_append(&list, answer("new.x.", 0x0a000002, 500));
    learn_and_update(list);
    EXPECT_EQ(slurp(file), "new.x.\t500\tIN\tA\t10.0.0.1\nnew.x.\t500\tIN\tA\t10.0.0.2\n");
    EXPECT_NE(access(tmp.c_str(), F_OK), 0) << "the temporary file is renamed, not left";
    // After a restart (empty cache) the records come from the file.
    cache_clear();
    domain_rr* q = question("new.x.", T_A);
    domain_rr* r = resolve_records(q);
    ASSERT_EQ(rr_count(r), 2);
    EXPECT_EQ(r->source, RR_FILE);
    rr_free_list(r);
    rr_free(q);
}

TEST_F(dfile_fixture, UpdateMergesNewFirstKeepsDirectivesAndDropsReplaced) {
    write("$origin x.\nold.x.\t50\tIN\tA\t10.0.0.5\nkeep.x.\tIN\tA\t10.0.0.6\nbad.x.\tIN\t{99}\n"
          "gone.x.\t0\tIN\tA\t10.0.0.7\n");
    struct utimbuf t{time(nullptr) - 20, time(nullptr) - 20};
    utime(file.c_str(), &t);
    learn_and_update(answer("old.x.", 0x0a000005, 900));
    std::string s = slurp(file);
    EXPECT_EQ(s, "old.x.\t900\tIN\tA\t10.0.0.5\n$origin x.\nkeep.x.\tIN\tA\t10.0.0.6\n"
                 "gone.x.\t0\tIN\tA\t10.0.0.7\n")
        << "new record first and only once; no-data record dropped; expired kept without clean";
    dom.cache_clean = 1;
    struct utimbuf t2{time(nullptr) - 100, time(nullptr) - 100};
    utime(file.c_str(), &t2);
    learn_and_update(answer("other.x.", 0x0a000008, 100));
    s = slurp(file);
    EXPECT_EQ(s.find("gone.x."), std::string::npos) << s;
    EXPECT_NE(s.find("keep.x.\tIN\tA\t10.0.0.6\n"), std::string::npos) << s;
    // Merged again, the record aged by the file's age (100 s).
    EXPECT_NE(s.find("old.x.\t800\t"), std::string::npos) << s;
}

TEST_F(dfile_fixture, LearnedRecordsAreBounded) {
    std::string text;
    for (int i = 0; i < DFILE_MAX_LEARNED + 50; i++)
        text += "h" + std::to_string(i) + ".x.\t1000\tIN\tA\t10.0.0.1\n";
    text += "mine.x.\tIN\tA\t10.9.9.9\n";
    write(text);
    learn_and_update(answer("fresh.x.", 0x0a000001, 100));
    std::string s = slurp(file);
    int lines = 0;
    for (char c : s) lines += c == '\n';
    EXPECT_EQ(lines, DFILE_MAX_LEARNED + 1) << "the bound, plus the operator's record without TTL";
    EXPECT_EQ(s.rfind("fresh.x.", 0), 0u) << "the newest stays";
    EXPECT_NE(s.find("mine.x."), std::string::npos);
    EXPECT_EQ(s.find("h4095.x."), std::string::npos) << "the oldest learned are dropped";
}

TEST_F(dfile_fixture, SearchDuringTheRenameWaitsForTheWriter) {
    write("a.x.\tIN\tA\t10.0.0.1\n");
    dfile_writer = 1;
    struct reader { dfile_fixture* f; domain_rr* r = nullptr; bool done = false; } rd{this};
    proc_create("reader", 1024, [](int, void* p, void*) {
        auto* rd = static_cast<reader*>(p);
        domain_rr* q = rd->f->question("a.x.", T_A);
        rd->r = dfile_search(q);
        rr_free(q);
        rd->done = true;
    }, 0, &rd, nullptr, 0);
    test::run_for(100);
    EXPECT_FALSE(rd.done) << "a reader waits while the writer replaces the file";
    dfile_writer = 0;
    proc_signal(&dfile_readers, 0);
    ASSERT_TRUE(test::run_until([&] { return rd.done; }, 1000));
    EXPECT_EQ(rr_count(rd.r), 1);
    rr_free_list(rd.r);
}
