// StatementGrouping follows the console channel's calls through its
// statements: one or more writes closed by FlushIfConsole or EndLine, or one
// SkipLine, then one CheckStatement. A statement that has been closed and not
// yet checked must be checked before the next write, read or end of the run;
// one that is not would let a failure recorded in it stop the program at
// another statement's location, or after more output or a wait, or not at all.
//
// The unit tests link a build of the program's code of their own, with
// MATRIX_REPORT_HOLD_STATEMENTS defined: there a call out of turn aborts with
// a message naming it, so a missing check fails every run over the scripted
// system that passes it. The program's own build uses NoStatementGrouping,
// which is empty and does nothing.
#ifndef MATRIX_REPORT_RUNTIME_STATEMENT_GROUPING_H_
#define MATRIX_REPORT_RUNTIME_STATEMENT_GROUPING_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace runtime {

#if defined(MATRIX_REPORT_HOLD_STATEMENTS)
inline constexpr bool HoldsStatements = true;
#else
inline constexpr bool HoldsStatements = false;
#endif

class StatementGrouping {
 public:
  // A write begins a statement or goes on with the open one.
  void Write() {
    Require("a write");
    state_ = State::Open;
  }
  // FlushIfConsole or EndLine closes the open statement; with no write since
  // the last check there is none to close.
  void Close(const char* by) {
    if (state_ != State::Open) return;
    state_ = State::Closed;
    closed_by_ = by;
  }
  // SkipLine is a statement of its own.
  void Read() {
    Require("a read");
    state_ = State::Closed;
    closed_by_ = "SkipLine";
  }
  void End() { Require("the end of the run"); }
  void Check() { state_ = State::Checked; }

 private:
  enum class State : std::uint8_t { Checked, Open, Closed };

  void Require(const char* call) const {
    if (state_ == State::Closed) Unchecked(call);
  }
  [[noreturn]] void Unchecked(const char* call) const {
    static_cast<void>(std::fprintf(
        stderr,
        "ConsoleChannel: %s follows a statement closed by %s that no CheckStatement checked\n",
        call, closed_by_));
    std::abort();
  }

  State state_ = State::Checked;
  const char* closed_by_ = "";
};

// The program's stand-in: no state, no code.
class NoStatementGrouping {
 public:
  void Write() {}
  void Close(const char* /*by*/) {}
  void Read() {}
  void End() {}
  void Check() {}
};

// What the channel keeps: the grouping where the build holds statements.
using StatementGuard = std::conditional_t<HoldsStatements, StatementGrouping, NoStatementGrouping>;

}  // namespace runtime

#endif  // MATRIX_REPORT_RUNTIME_STATEMENT_GROUPING_H_
