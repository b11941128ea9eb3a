// The real form worked out from the full exact expansion (ExactDecimal):
// the first 16 digits with 5 added at the 16th by decimal addition, the first
// 15 of the sum kept, and the form put together as a string. Built apart
// from the program's form, which the tests compare with it value for value.
#ifndef MATRIX_REPORT_TESTS_ORACLE_REFERENCE_REAL_TEXT_H_
#define MATRIX_REPORT_TESTS_ORACLE_REFERENCE_REAL_TEXT_H_

#include <string>

namespace oracle {

std::string ReferenceRealText(double value);

}  // namespace oracle

#endif  // MATRIX_REPORT_TESTS_ORACLE_REFERENCE_REAL_TEXT_H_
