// The mail store shared with other programs: names they create are found
// although this program keeps the directory's names, and writers in
// separate processes never interleave their messages.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <functional>
#include <map>

#include "mail/area_index.h"
#include "mail/dir_names.h"
#include "mail/mail_format_helpers.h"
#include "mail/mail_lock.h"

using namespace drx;
using namespace mailtest;

namespace {

// Runs `fn` in a child process (another program, as far as the store of
// this one can tell) and waits for it.
template <class Fn>
int in_child(Fn&& fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct timespec mtime_of(const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mtim;
}

void set_mtime(const fs::path& p, struct timespec t) {
    struct timespec both[2] = {t, t};
    utimensat(AT_FDCWD, p.c_str(), both, 0);
}

class SharedStore : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        use_utc();
        dir_names_reset(GetParam());
    }
    void TearDown() override { dir_names_reset(true); }
    scratch_root s;
};

// Each change is made by another process after this one has looked the
// name up (and so kept the directory's names), in the case that process
// chose.  In the second half the other process also puts the directory's
// time back to what it was, as a change within the same clock tick as our
// read leaves it: the names must be found all the same.
TEST_P(SharedStore, NamesMadeOrRemovedByAnotherProcessAreSeen) {
    write_all(s.mail("alice.txt"), "From a Wed Dec 23 10:00:00 2026\n\nx\n\n");
    struct Step {
        const char* what;
        bool same_tick;
        std::function<void()> change;
        const char* area;
        std::string area_files::*field;
        const char* expect;
    };
    const Step steps[] = {
        {"time stamp added", false, [&] { write_all(s.mail("ALICE.INF"), ""); }, "alice", &area_files::inf,
         "ALICE.INF"},
        {"time stamp removed", false, [&] { fs::remove(s.mail("ALICE.INF")); }, "alice", &area_files::inf,
         "alice.inf"},
        {"level made", false, [&] { write_all(s.mail("HAM/Radio.Txt"), "From x\n"); }, "ham.radio",
         &area_files::txt, "HAM/Radio.Txt"},
        {"index added, same tick", true, [&] { write_all(s.mail("Alice.IND"), ""); }, "alice", &area_files::ind,
         "Alice.IND"},
        {"level renamed, same tick", true, [&] { fs::rename(s.mail("HAM"), s.mail("Ham")); }, "ham.radio",
         &area_files::txt, "Ham/Radio.Txt"},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        (void)area_locate(s.cfg, st.area);   // the names are kept now
        struct timespec before = mtime_of(s.mail(""));
        ASSERT_EQ(in_child([&] {
                      st.change();
                      if (st.same_tick) set_mtime(s.mail(""), before);
                      return 0;
                  }),
                  0);
        EXPECT_EQ(area_locate(s.cfg, st.area).*st.field, s.mail(st.expect).string());
    }
}

// Unwatched, a directory left alone long enough is read once and its
// names then serve the misses; a change moves its time on and is seen.
TEST_P(SharedStore, AChangeToAQuietDirectoryIsSeen) {
    write_all(s.mail("bob.txt"), "From b\n");
    struct timespec old {};
    old.tv_sec = time(nullptr) - 60;
    set_mtime(s.mail(""), old);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(area_locate(s.cfg, "bob").inf, s.mail("bob.inf").string());
    ASSERT_EQ(in_child([&] {
                  write_all(s.mail("BOB.inf"), "");
                  return 0;
              }),
              0);
    EXPECT_EQ(area_locate(s.cfg, "bob").inf, s.mail("BOB.inf").string());
}

INSTANTIATE_TEST_SUITE_P(WatchedAndNot, SharedStore, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Watched" : "ModificationTime"; });

// Several processes deliver to one area at once, each taking the lock
// file, appending and releasing it as local delivery does.  Every message
// must be whole and present once, and the index must describe the text.
TEST(StoreWriters, ProcessesSharingAnAreaNeverInterleave) {
    use_utc();
    scratch_root s;
    build_options o;
    constexpr int WRITERS = 4, EACH = 60, LINES = 40;
    std::vector<pid_t> kids;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int m = 0; m < EACH; ++m) {
                std::string id = "w" + std::to_string(w) + "m" + std::to_string(m);
                std::string text = "From " + id + "@x Wed Dec 23 10:00:00 2026\nSubject: " + id + "\n\n";
                for (int l = 0; l < LINES; ++l) text += id + " line " + std::to_string(l) + "\n";
                text += "\n";
                int tries = 0;
                while (area_lock(s.cfg, "shared") != 0) {
                    if (++tries > 200000) _exit(2);
                    usleep(50);
                }
                int rc = area_append_locked(s.cfg, "shared", text, o);
                area_unlock(s.cfg, "shared");
                if (rc != 0) _exit(3);
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string text = read_all(s.mail("shared.txt"));
    std::vector<index_entry> recs = area_parse(text, false);
    ASSERT_EQ(recs.size(), size_t(WRITERS * EACH));
    std::map<std::string, int> seen;
    size_t at = 0;
    for (const index_entry& e : recs) {
        ASSERT_TRUE(e.subject);
        const std::string& id = *e.subject;
        std::string_view m = std::string_view(text).substr(at, size_t(e.size));
        at += m.size();
        // Every body line of the message is its own: nothing of another
        // writer's message in between.
        int lines = 0;
        for (size_t p = m.find("\n\n") + 2; p < m.size();) {
            size_t nl = m.find('\n', p);
            std::string_view line = m.substr(p, nl - p);
            if (!line.empty()) {
                EXPECT_EQ(line.substr(0, line.find(' ')), id);
                ++lines;
            }
            p = nl + 1;
        }
        EXPECT_EQ(lines, LINES) << id;
        ++seen[id];
    }
    EXPECT_EQ(seen.size(), size_t(WRITERS * EACH));
    EXPECT_TRUE(index_matches_area(s.cfg, "shared"));
    EXPECT_EQ(index_count(s.cfg, "shared"), WRITERS * EACH);
    EXPECT_FALSE(fs::exists(s.mail("shared.lck")));
}

} // namespace

// A program clearing stale locks at its start (a second drx, areatab) while
// writers come and go must never remove a lock that a writer has just
// taken: at no moment may two writers believe they hold the area.
TEST(StoreWriters, ClearingStaleLocksWhileWritersRunNeverAdmitsTwo) {
    scratch_root s;
    constexpr int WRITERS = 3, EACH = 3000;
    std::string marker = s.mail("holder");
    pid_t clearer = fork();
    if (clearer == 0) {
        for (;;) locks_clear(s.cfg, nullptr, nullptr);
    }
    std::vector<pid_t> kids;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int m = 0; m < EACH; ++m) {
                int tries = 0;
                while (area_lock(s.cfg, "shared") != 0) {
                    if (++tries > 2000000) _exit(2);
                }
                // Whoever holds the lock alone may create the marker.
                int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0) _exit(4);
                ::close(fd);
                ::unlink(marker.c_str());
                area_unlock(s.cfg, "shared");
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    int bad = 0;
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad;
    }
    kill(clearer, SIGKILL);
    waitpid(clearer, nullptr, 0);
    EXPECT_EQ(bad, 0) << "a writer found another inside the lock, or never got it";
}
