// What the mailbox tells the finger server: one user's record (as "ML
// <name>" shows it) for a query by name, and the users on now for an empty
// query.  Both print on the caller's standard output, which the finger
// server has pointed at its connection.
#include "kernel/services.h"
#include "mailbox/mailbox.h"

namespace drx {

namespace {

void finger_users() { mbox_users_list(false); }

} // namespace

void mbox_finger_init() {
    services.mbox_user_info = mbox_user_show;
    services.mbox_users_list = finger_users;
}

} // namespace drx
