// The outgoing mail queue and local delivery.
#include "mail/mail_queue.h"

namespace drx {

smtp_settings smtp_cfg;

void rcpt_free(rcpt*& list) {
    while (list) {
        rcpt* n = list->next;
        delete list;
        list = n;
    }
}

int rcpt_count(const rcpt* list) {
    int n = 0;
    for (; list; list = list->next) ++n;
    return n;
}

void rcpt_add(rcpt** list, const std::string& addr, uint8_t kind) {
    rcpt* r = new rcpt;
    r->addr = addr;
    r->kind = kind;
    r->next = *list;
    *list = r;
}

long seq_next() { return 0; }
std::string date_text(time_t) { return "\n"; }
int addr_class(std::string&) { return ADDR_BAD; }
void rcpt_expand(rcpt** list, const std::string& name) { rcpt_add(list, name, RCPT_LOCAL); }
int job_queue(FILE*, const std::string&, const rcpt*, const std::string&) { return 1; }
int rqueue_job(FILE*, const std::string&, const rcpt*) { return 1; }
int deliver(FILE*, const std::string&, rcpt*) { return 1; }
int deliver_one(FILE*, const std::string&, const std::string&) { return 1; }
int notice_send(FILE*, const std::string&, const std::vector<std::string>&, bool) { return -1; }
void maillog(const char*, ...) {}

} // namespace drx
