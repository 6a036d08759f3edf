// drx's side of the mail store: the spool as the path settings name it, and
// build options that let other processes run while an index is built.  The
// formats themselves are in area_index.h, mail_lock.h and rewrite.h.
#pragma once
#include "mail/area_index.h"

namespace drx {

spool_config mail_spool();             // Mailspool and Arealist
build_options mail_build_options();    // yields after every line read

// Fills the mail store's fields of the service hooks (kernel/services.h);
// console start-up calls it before anything runs.
void mail_init();

} // namespace drx
