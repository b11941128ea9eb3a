// The statement locations of the run: one named constant per check site,
// passed to its CheckStatement (or EndRun). A stop message shows the location
// of the statement that failed, so these values are part of what the program
// shows and stay the same from one version to the next, whatever is edited
// around the checks. Each is a 16-bit tag of the file that holds the check,
// then a 16-bit number of its own.
#ifndef MATRIX_REPORT_REPORT_STATEMENT_LOCATIONS_H_
#define MATRIX_REPORT_REPORT_STATEMENT_LOCATIONS_H_

#include "runtime/console_channel.h"

namespace report {

using runtime::StatementLocation;

// The run sequence (report/run_sequence.cc).
inline constexpr StatementLocation HeaderStatement = 0xF14F000C;
inline constexpr StatementLocation BlankLineStatement = 0xF14F0011;
inline constexpr StatementLocation PromptStatement = 0xF14F0018;
inline constexpr StatementLocation WaitStatement = 0xF14F001B;
inline constexpr StatementLocation EndOfRunStatement = 0xF14F001D;
// The matrix phase (report/source_matrix.cc).
inline constexpr StatementLocation ValueStatement = 0x61AD000E;
inline constexpr StatementLocation RowEndStatement = 0x61AD0011;
// The product phase (report/off_diagonal_product.cc).
inline constexpr StatementLocation ProductStatement = 0x95D5001A;
inline constexpr StatementLocation ProductLineEndStatement = 0x95D5001C;

}  // namespace report

#endif  // MATRIX_REPORT_REPORT_STATEMENT_LOCATIONS_H_
