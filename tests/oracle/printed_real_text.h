// The real form worked out from the C library's exact expansion (%.800e
// holds every digit of any double), cut to 15 digits as an integer and
// rounded half up on the 16th, then printed: an oracle built apart from both
// the program and the reference form.
#ifndef MATRIX_REPORT_TESTS_ORACLE_PRINTED_REAL_TEXT_H_
#define MATRIX_REPORT_TESTS_ORACLE_PRINTED_REAL_TEXT_H_

#include <string>

namespace oracle {

std::string PrintedRealText(double value);

}  // namespace oracle

#endif  // MATRIX_REPORT_TESTS_ORACLE_PRINTED_REAL_TEXT_H_
