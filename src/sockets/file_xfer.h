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

// ASCII sends for a mailbox user (m) page through the mailbox's hooks
// mbox_more_lines/mbox_more_prompt in kernel/services.h.

} // namespace drx
