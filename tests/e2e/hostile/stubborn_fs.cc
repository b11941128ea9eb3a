// A FUSE file system of the tests' own whose files misbehave by name, for the
// program's standard input or output:
//
//   eagain, eintr      every read and write fails with that errno, forever
//   eagain-3s,         the same for 3 seconds after each open, then reads
//   eintr-3s           give CR LF and writes are taken
//   hangup             poll says the file has hung up and failed; reads and
//                      writes say "not yet" (EAGAIN) all the same
//   eio                every read and write fails with EIO
//   bytewise           reads give "abc" CR LF "def" one byte at a time;
//                      writes take one byte at a time
//   zero               writes take nothing and report no error
//
// Every poll says ready, as for a file that the system cannot wait on. What
// each file has been given is readable, plainly, as NAME.written, until the
// file is next opened with O_TRUNC.
//
//   stubborn_fs [FUSE OPTION...] MOUNTPOINT    (with -f: stays in front)
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Behaviour {
  const char* name;
  int error;             // what reads and writes fail with while stalled, 0 for none
  double stall_seconds;  // how long after opening; negative: forever
  unsigned poll_events;  // what poll says
  std::size_t chunk;     // the most bytes one read or write moves; 0: writes take none
  const char* content;   // what reads give once they give anything
};

constexpr unsigned Ready = POLLIN | POLLOUT;
constexpr Behaviour Behaviours[] = {
    {"eagain", EAGAIN, -1, Ready, 4096, "\r\n"},
    {"eintr", EINTR, -1, Ready, 4096, "\r\n"},
    {"eagain-3s", EAGAIN, 3, Ready, 4096, "\r\n"},
    {"eintr-3s", EINTR, 3, Ready, 4096, "\r\n"},
    {"hangup", EAGAIN, -1, POLLHUP | POLLERR, 4096, "\r\n"},
    {"eio", EIO, -1, Ready, 4096, "\r\n"},
    {"bytewise", 0, 0, Ready, 1, "abc\r\ndef"},
    {"zero", 0, 0, Ready, 0, "\r\n"},
};
constexpr char WrittenSuffix[] = ".written";

std::mutex Lock;
std::map<std::string, std::string> Written;  // by file name

// The behaviour of the file at `path` ("/NAME"), or nullptr.
const Behaviour* BehaviourOf(const std::string& path) {
  for (const Behaviour& behaviour : Behaviours) {
    if (path == std::string("/") + behaviour.name) return &behaviour;
  }
  return nullptr;
}

// The file whose record `path` names ("/NAME.written"), or nullptr.
const Behaviour* RecordOf(const std::string& path) {
  const std::size_t suffix = std::strlen(WrittenSuffix);
  if (path.size() <= suffix || path.compare(path.size() - suffix, suffix, WrittenSuffix) != 0) {
    return nullptr;
  }
  return BehaviourOf(path.substr(0, path.size() - suffix));
}

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The errno a read or write of an open file gives now, 0 for none.
int StallError(const Behaviour& behaviour, const fuse_file_info* file) {
  if (behaviour.error == 0) return 0;
  if (behaviour.stall_seconds < 0) return behaviour.error;
  double opened = 0;
  std::memcpy(&opened, &file->fh, sizeof opened);
  return Now() - opened < behaviour.stall_seconds ? behaviour.error : 0;
}

int GetAttributes(const char* path, struct stat* status, fuse_file_info*) {
  *status = {};
  if (std::strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
    return 0;
  }
  if (BehaviourOf(path) == nullptr && RecordOf(path) == nullptr) return -ENOENT;
  status->st_mode = S_IFREG | 0666;
  status->st_nlink = 1;
  return 0;
}

int Open(const char* path, fuse_file_info* file) {
  if (BehaviourOf(path) == nullptr && RecordOf(path) == nullptr) return -ENOENT;
  const double opened = Now();
  static_assert(sizeof opened == sizeof file->fh);
  std::memcpy(&file->fh, &opened, sizeof opened);
  file->direct_io = 1;  // every read and write comes here, none is cached
  return 0;
}

// Opening a file to write with O_TRUNC starts its record afresh.
int Truncate(const char* path, off_t, fuse_file_info*) {
  if (const Behaviour* behaviour = BehaviourOf(path)) {
    const std::lock_guard<std::mutex> guard(Lock);
    Written[behaviour->name].clear();
  }
  return 0;
}

int Read(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info* file) {
  std::string content;
  std::size_t chunk = size;
  if (const Behaviour* record = RecordOf(path)) {
    const std::lock_guard<std::mutex> guard(Lock);
    content = Written[record->name];
  } else if (const Behaviour* behaviour = BehaviourOf(path)) {
    if (const int error = StallError(*behaviour, file)) return -error;
    content = behaviour->content;
    chunk = std::min(size, std::max<std::size_t>(behaviour->chunk, 1));
  } else {
    return -ENOENT;
  }
  const auto at = static_cast<std::size_t>(offset);
  if (at >= content.size()) return 0;
  const std::size_t count = std::min(chunk, content.size() - at);
  std::memcpy(buffer, content.data() + at, count);
  return static_cast<int>(count);
}

int Write(const char* path, const char* data, std::size_t size, off_t, fuse_file_info* file) {
  const Behaviour* behaviour = BehaviourOf(path);
  if (behaviour == nullptr) return -EACCES;
  if (const int error = StallError(*behaviour, file)) return -error;
  const std::size_t count = std::min(size, behaviour->chunk);
  const std::lock_guard<std::mutex> guard(Lock);
  Written[behaviour->name].append(data, count);
  return static_cast<int>(count);
}

int Poll(const char* path, fuse_file_info*, fuse_pollhandle* handle, unsigned* events) {
  const Behaviour* behaviour = BehaviourOf(path);
  *events = behaviour != nullptr ? behaviour->poll_events : Ready;
  if (handle != nullptr) fuse_pollhandle_destroy(handle);
  return 0;
}

int ReadDirectory(const char* path, void* entries, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                  fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  for (const Behaviour& behaviour : Behaviours) {
    fill(entries, behaviour.name, nullptr, 0, fuse_fill_dir_flags{});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fuse_operations operations{};
  operations.getattr = GetAttributes;
  operations.open = Open;
  operations.truncate = Truncate;
  operations.read = Read;
  operations.write = Write;
  operations.poll = Poll;
  operations.readdir = ReadDirectory;
  return fuse_main(argc, argv, &operations, nullptr);
}
