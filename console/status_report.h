// vornak_cat --stats: every device slot's status and the pool's, as the
// library's status interface reports them, in a few lines of text.
#ifndef VORNAK_CAT_STATUS_REPORT_H
#define VORNAK_CAT_STATUS_REPORT_H

#include <cstdio>

namespace cat {

void print_status_report(std::FILE* stream);

}  // namespace cat

#endif
