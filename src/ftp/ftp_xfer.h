// Moving a file over an FTP data connection.  Without LZW these are the
// socket layer's file transfers; with LZW every byte has to pass the
// stream layer, where the compressor sits, in binary form as well.
#pragma once
#include <cstdint>
#include <cstdio>

namespace drx {

int32_t ftp_xfer_send(FILE* fp, int s, int type, int hash, int lzw);
int32_t ftp_xfer_recv(FILE* fp, int s, int type, int hash, int lzw);

} // namespace drx
