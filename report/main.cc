#include "report/run_sequence.h"

int main() {
  static constinit report::RunData run;
  report::RunSequence(run);
}
