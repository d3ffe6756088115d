// Test doubles for code that runs the system's `ip`: a private temporary directory, a scoped
// PATH, and a fake `ip` script that records its argument vectors and answers with a chosen
// exit status, stderr text or shell action.
//
// FakeIp points PATH at its own directory alone, so a test can never reach the real `ip`
// (which would change this machine's links). The fake's own shell uses absolute tool paths.
// PATH is process-wide: these helpers are for single-threaded tests, and each restores what
// it changed when destroyed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qor::fakes {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets PATH (or unsets it, given nullopt) and restores the previous value on destruction.
class ScopedPath {
 public:
  explicit ScopedPath(const std::optional<std::string>& value);
  ~ScopedPath();
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Writes `content` to `path` and makes it executable (mode 0755), replacing any old file
// atomically so that a concurrently exec'd old copy is never half-written.
void WriteExecutable(const std::string& path, const std::string& content);

class FakeIp {
 public:
  // Installs `ip` that exits 0 silently for every call, and sets PATH to its directory alone.
  FakeIp();
  ~FakeIp();
  FakeIp(const FakeIp&) = delete;
  FakeIp& operator=(const FakeIp&) = delete;

  // Calls whose arguments, joined by single blanks, start with `prefix` write `stderr_text`
  // to stderr and exit with `status`. Rules are tried in the order added; the first match
  // wins; a call matching none exits 0 and writes nothing.
  void Answer(const std::string& prefix, int status, const std::string& stderr_text = "");
  // Like Answer, but after writing `stderr_text` the call runs the shell snippet `action`
  // (e.g. "kill -KILL $$"); if the snippet returns, the call exits 0.
  void AnswerWithShell(const std::string& prefix, const std::string& stderr_text,
                       const std::string& action);

  // The argument vector (without argv[0]) of every call so far, in order.
  std::vector<std::vector<std::string>> Calls() const;

  // The directory that holds the fake `ip` (and nothing else that is executable).
  std::string BinDir() const;

 private:
  struct Rule {
    std::string prefix;
    std::string action;  // shell text run after the rule's stderr file is written out
  };
  void addRule(const std::string& prefix, const std::string& stderr_text,
               const std::string& action);
  void install() const;

  TempDir dir_;
  std::vector<Rule> rules_;
  ScopedPath path_;
};

}  // namespace qor::fakes
