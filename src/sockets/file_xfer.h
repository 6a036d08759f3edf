// Whole files to and from sockets, for FTP, the mailbox, finger and "info".
#pragma once
#include <cstdint>
#include <cstdio>

namespace drx {

struct mbox_state;

enum : int { XFER_ASCII = 0, XFER_BINARY = 1 };
enum : int { HASH_NONE = 0, HASH_MARKS = 3, HASH_COUNT = 4 };

int32_t sock_send_file(FILE* fp, int s, int type, int hash, mbox_state* m);
int32_t sock_recv_file(FILE* fp, int s, int type, int hash);
int file_is_binary(FILE* fp);
int32_t file_size(FILE* fp);
uint32_t file_sum(FILE* fp, int32_t n);

// Mailbox paging for ASCII sends: lines per page (0 = no paging) and the
// prompt.  The mailbox supplies both; without it nothing pages.
int mbox_more_lines(mbox_state* m);
// Returns 0 to stop, 1 for one more line, 2 for another page.
int mbox_more_prompt(mbox_state* m);

} // namespace drx
