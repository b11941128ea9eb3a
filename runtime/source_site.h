// SourceSite names a place in the source by file and line, taken at the
// call site when used as a default argument: std::source_location where the
// standard library has it, the same compiler builtins it rests on where it
// does not (clang 14 over libstdc++ 12, the sanitizer and fuzzing build).
#ifndef MATRIX_REPORT_RUNTIME_SOURCE_SITE_H_
#define MATRIX_REPORT_RUNTIME_SOURCE_SITE_H_

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace runtime {

#if defined(__cpp_lib_source_location)
using SourceSite = std::source_location;
#else
class SourceSite {
 public:
  static constexpr SourceSite current(const char* file = __builtin_FILE(),
                                      unsigned line = __builtin_LINE()) {
    SourceSite site;
    site.file_ = file;
    site.line_ = line;
    return site;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

}  // namespace runtime

#endif  // MATRIX_REPORT_RUNTIME_SOURCE_SITE_H_
