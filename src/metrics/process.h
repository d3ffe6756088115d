// The standard process_* families, as every Prometheus client library names them, read from the
// process's own /proc directory when scraped: nothing is sampled in between, so an idle daemon
// does nothing for them.
//
// - process_cpu_seconds_total: user and system CPU time (stat: utime, stime);
// - process_resident_memory_bytes, process_virtual_memory_bytes (stat: rss, vsize);
// - process_open_fds (fd: the directory's size where the kernel gives the count, from Linux
//   6.2 on, else its entries), process_max_fds (limits: the soft limit of open files);
// - process_start_time_seconds: since the Unix epoch (stat: starttime, the clock ticks from
//   boot to the start, and the boot's time). The boot's time is taken once in the process's
//   life, from the real-time and boot-time clocks: the unit gives the daemon only its own part
//   of /proc (ProcSubset=pid), which has no boot time. Taken once, the start time is one value
//   for the process's life, however many readers read it, and a change of it means a restart.
//
// A figure whose file cannot be read or parsed is left out: its family is still written, with
// no sample. Reading allocates nothing (the files are read into the stack, the descriptors
// counted with getdents64 into it). A reader keeps no state between reads: any thread may use
// it, and several scrapes at once may share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "metrics/exposition.h"

namespace qor::metrics {

struct ProcessFigures {
  std::optional<double> cpu_seconds;
  std::optional<uint64_t> resident_memory_bytes;
  std::optional<uint64_t> virtual_memory_bytes;
  std::optional<uint64_t> open_fds;
  std::optional<uint64_t> max_fds;
  std::optional<double> start_time_seconds;
};

class ProcessReader {
 public:
  struct Options {
    // The process's directory: its files stat and limits and its directory fd.
    std::string self_dir = "/proc/self";
    // The boot's time in seconds after the epoch; none: the process's, from the clocks.
    std::optional<double> boot_time_seconds;
    // Count the fd directory's entries even where its size gives the count, as on kernels
    // before 6.2: for tests of that way.
    bool list_fds = false;
  };

  ProcessReader() : ProcessReader(Options{}) {}
  explicit ProcessReader(Options options);

  ProcessFigures Read() const;
  // Writes the six process_* families from a Read() now.
  void Write(Exposition& out) const;

 private:
  std::string stat_path_;
  std::string limits_path_;
  std::string fd_path_;
  // Whether fd_path_ is the kernel's own directory of this process's descriptors, whose listing
  // holds the descriptor that reads it.
  bool own_fds_;
  bool list_fds_;
  double boot_time_seconds_;
};

}  // namespace qor::metrics
