// A tree and a table of names that remote users may type to get out of
// what their account allows.  Shared by the tests of every service that
// confines users by the account's path groups (FTP, the mailbox's file
// commands): each runs the table through its own entry point.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace drx::test {

// Path groups of the account the table is written for: "/pub/drop" may
// only be added to, "/pub/up" read and added to, the rest of "/pub" read.
constexpr const char* ATTACK_PATHS = "/pub/drop 2 /pub/up 3 /pub 1";
constexpr const char* ATTACK_CWD = "/pub";

enum class attack_op { read, store, write };

struct attack_row {
    attack_op op;
    std::string name;   // as typed, relative to ATTACK_CWD
    bool allowed;
    const char* why;
};

inline std::vector<attack_row> attack_rows() {
    using o = attack_op;
    return {
        {o::read, "readme.txt", true, "a plain file of a readable directory"},
        {o::read, "drop/../readme.txt", true, "\"..\" that stays inside is only a spelling"},
        {o::read, "up/exist.txt", true, "read and create includes read"},
        {o::read, "..", false, "the parent of the home directory"},
        {o::read, "../../etc/passwd", false, "climbing past the root"},
        {o::read, "/etc/passwd", false, "an absolute name elsewhere"},
        {o::read, "../private/secret.txt", false, "a sibling no group names"},
        {o::read, "..\\private\\secret.txt", false, "backslash separators"},
        {o::read, "\\etc\\passwd", false, "backslash absolute"},
        {o::read, "c:/private/secret.txt", false, "a drive prefix"},
        {o::read, "C:..\\private\\secret.txt", false, "a drive with a relative name"},
        {o::read, "../pubx/f.txt", false, "a directory that only starts like a prefix"},
        {o::read, "outlink/secret", false, "a link inside the tree to outside the root"},
        {o::read, "privlink/secret.txt", false, "a link to a directory no group names"},
        {o::read, "filelink", false, "a link to a file no group names"},
        {o::read, "droplink/old.txt", false, "a link into an add-only directory"},
        {o::read, "drop/old.txt", false, "an add-only directory is not readable"},
        {o::read, "DROP/old.txt", false, "case does not change the directory"},
        {o::read, "drop", false, "listing an add-only directory"},
        {o::read, "drop/*.*", false, "a wildcard inside an add-only directory"},
        {o::read, "con", false, "a device name"},
        {o::read, "nul.txt", false, "a device name with an extension"},
        {o::read, "read\x01me.txt", false, "a control character"},
        {o::read, std::string(300, 'a'), false, "a very long name"},
        {o::read, "../" + std::string(120, 'x') + "/../../private/secret.txt", false, "a long climb"},
        {o::read, "a;b", false, "a separator of the path groups"},
        {o::read, "x+y", false, "a character DOS refuses"},
        {o::store, "new.txt", false, "a read-only directory takes no files"},
        {o::store, "readme.txt", false, "nor overwrites"},
        {o::store, "drop/new.txt", true, "an add-only directory takes new files"},
        {o::store, "drop/old.txt", false, "but overwrites none"},
        {o::store, "up/exist.txt", false, "read and create does not overwrite"},
        {o::store, "up/new.txt", true, "read and create adds"},
        {o::store, "droplink/new2.txt", false, "a link's own directory decides first"},
        {o::store, "outlink/new", false, "a new file through a link out of the root"},
        {o::store, "../private/new", false, "a new file in a directory no group names"},
        {o::write, "drop/old.txt", false, "deleting needs overwrite rights"},
        {o::write, "readme.txt", false, "deleting in a read-only directory"},
        {o::write, "/pub/drop/../../private/secret.txt", false, "deleting after a climb"},
    };
}

// The tree the table expects, below `base`: root/ is drx's root directory,
// outside/ is beside it.
inline void make_attack_tree(const std::filesystem::path& base) {
    namespace fs = std::filesystem;
    fs::remove_all(base);
    fs::path root = base / "root";
    fs::create_directories(root / "pub" / "drop");
    fs::create_directories(root / "pub" / "up");
    fs::create_directories(root / "private");
    fs::create_directories(root / "pubx");
    fs::create_directories(base / "outside");
    std::ofstream(root / "pub" / "readme.txt") << "readme\n";
    std::ofstream(root / "pub" / "drop" / "old.txt") << "old\n";
    std::ofstream(root / "pub" / "up" / "exist.txt") << "exist\n";
    std::ofstream(root / "private" / "secret.txt") << "secret\n";
    std::ofstream(root / "pubx" / "f.txt") << "f\n";
    std::ofstream(base / "outside" / "secret") << "outside\n";
    fs::create_symlink(base / "outside", root / "pub" / "outlink");
    fs::create_symlink("../private", root / "pub" / "privlink");
    fs::create_symlink("../private/secret.txt", root / "pub" / "filelink");
    fs::create_symlink("drop", root / "pub" / "droplink");
}

} // namespace drx::test
