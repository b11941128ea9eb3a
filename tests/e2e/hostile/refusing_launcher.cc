// Runs a program under a seccomp filter that refuses chosen system calls with
// chosen errno values, so that the tests can see what the program does when
// the system says no:
//
//   refusing_launcher RULE... -- PROGRAM [ARGUMENT...]
//
// Each RULE is CALL=ERRNO or CALL@FD=ERRNO: every call of CALL (whose first
// argument is FD) fails with ERRNO, a name such as EPERM or a number. ERRNO 0
// makes the call succeed without doing anything. A call the system does not
// have is skipped. The filter covers the system's own calls and, on x86-64,
// the 32-bit ones. Exits with 250 when the filter cannot be set up or the
// program cannot be started; otherwise the program's exit is the launcher's.
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int CannotStart = 250;

struct ErrnoName {
  const char* name;
  int value;
};
constexpr ErrnoName ErrnoNames[] = {
    {"EPERM", EPERM}, {"ENOSYS", ENOSYS},       {"EINTR", EINTR},   {"EAGAIN", EAGAIN},
    {"EIO", EIO},     {"EINVAL", EINVAL},       {"ENOMEM", ENOMEM}, {"EACCES", EACCES},
    {"EBADF", EBADF}, {"ENOSPC", ENOSPC},       {"EFAULT", EFAULT}, {"ENOTTY", ENOTTY},
    {"EPIPE", EPIPE}, {"EFBIG", EFBIG},         {"ENXIO", ENXIO},   {"EOVERFLOW", EOVERFLOW},
    {"EROFS", EROFS}, {"ETIMEDOUT", ETIMEDOUT}, {"EDQUOT", EDQUOT},
};

// The errno named by `text`, or -1.
int ErrnoOf(const std::string& text) {
  for (const ErrnoName& entry : ErrnoNames) {
    if (text == entry.name) return entry.value;
  }
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return *end == '\0' && !text.empty() && value >= 0 && value < 4096 ? static_cast<int>(value) : -1;
}

// Adds one rule to the filter; false when it is malformed or refused.
bool AddRule(scmp_filter_ctx filter, const std::string& rule) {
  const std::size_t equals = rule.find('=');
  if (equals == std::string::npos) return false;
  const std::string call_part = rule.substr(0, equals);
  const int error = ErrnoOf(rule.substr(equals + 1));
  const std::size_t at = call_part.find('@');
  const std::string call = call_part.substr(0, at);
  const int number = seccomp_syscall_resolve_name(call.c_str());
  if (error < 0) return false;
  if (number == __NR_SCMP_ERROR) return true;  // not on this system: nothing to refuse
  const std::uint32_t action = SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error));
  if (at == std::string::npos)
    return seccomp_rule_add_array(filter, action, number, 0, nullptr) == 0;
  const scmp_arg_cmp first_argument{0, SCMP_CMP_EQ,
                                    std::strtoull(call_part.c_str() + at + 1, nullptr, 10), 0};
  return seccomp_rule_add_array(filter, action, number, 1, &first_argument) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return CannotStart;
  // The rules cover the 32-bit calls too, which Wine's 32-bit processes make,
  // where the system has them; others would end the process.
  if (seccomp_arch_native() == SCMP_ARCH_X86_64) seccomp_arch_add(filter, SCMP_ARCH_X86);
  int at = 1;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
    if (!AddRule(filter, argv[at])) {
      std::fprintf(stderr, "refusing_launcher: cannot refuse %s\n", argv[at]);
      return CannotStart;
    }
  }
  if (at + 1 >= argc) {
    std::fprintf(stderr, "usage: refusing_launcher RULE... -- PROGRAM [ARGUMENT...]\n");
    return CannotStart;
  }
  if (seccomp_load(filter) != 0) {
    std::fprintf(stderr, "refusing_launcher: the filter cannot be set\n");
    return CannotStart;
  }
  execv(argv[at + 1], argv + at + 1);
  std::fprintf(stderr, "refusing_launcher: cannot start %s\n", argv[at + 1]);
  return CannotStart;
}
