#include "report/run_sequence.h"

// The program's name and version, kept in its bytes for whoever inspects it
// (`strings matrix-report`): the program reads no arguments, so no option
// prints them. No code reads it; the link is told to keep it.
extern "C" {
[[gnu::used]] extern const char MatrixReportVersion[] = "matrix-report " MATRIX_REPORT_VERSION;
}

int main() {
  static constinit report::RunData run;
  report::RunSequence(run);
}
