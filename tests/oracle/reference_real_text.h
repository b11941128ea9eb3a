// The real form as the program computed it before it took only the leading
// digits: rounded from the full exact expansion (ExactDecimal). Kept as the
// reference the program's form is compared with, value for value.
#ifndef MATRIX_REPORT_TESTS_ORACLE_REFERENCE_REAL_TEXT_H_
#define MATRIX_REPORT_TESTS_ORACLE_REFERENCE_REAL_TEXT_H_

#include "runtime/number_text.h"

namespace oracle {

runtime::RealText ReferenceRealText(double value);

}  // namespace oracle

#endif  // MATRIX_REPORT_TESTS_ORACLE_REFERENCE_REAL_TEXT_H_
