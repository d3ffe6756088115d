#include "testing/fake_ip.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qor::fakes {
namespace {

constexpr char kFieldEnd = '\x1f';
constexpr char kRecordEnd = '\x1e';

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qor-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedPath::ScopedPath(const std::optional<std::string>& value) {
  if (const char* old = std::getenv("PATH")) saved_ = old;
  if (value) {
    ::setenv("PATH", value->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

ScopedPath::~ScopedPath() {
  if (saved_) {
    ::setenv("PATH", saved_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void WriteExecutable(const std::string& path, const std::string& content) {
  std::string staging = path + ".new";
  writeFile(staging, content);
  if (::chmod(staging.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + staging);
  std::filesystem::rename(staging, path);
}

FakeIp::FakeIp() : path_(dir_.path() + "/bin") {
  std::filesystem::create_directory(BinDir());
  install();
}

FakeIp::~FakeIp() = default;

std::string FakeIp::BinDir() const {
  return dir_.path() + "/bin";
}

void FakeIp::Answer(const std::string& prefix, int status, const std::string& stderr_text) {
  addRule(prefix, stderr_text, "exit " + std::to_string(status));
}

void FakeIp::AnswerWithShell(const std::string& prefix, const std::string& stderr_text,
                             const std::string& action) {
  addRule(prefix, stderr_text, action);
}

void FakeIp::addRule(const std::string& prefix, const std::string& stderr_text,
                     const std::string& action) {
  std::string err_file = dir_.path() + "/rule" + std::to_string(rules_.size()) + ".err";
  writeFile(err_file, stderr_text);
  rules_.push_back({prefix, "cat " + shellQuote(err_file) + " >&2\n" + action + "\n"});
  install();
}

void FakeIp::install() const {
  std::string script =
      "#!/bin/sh\n"
      "PATH=/usr/bin:/bin\n"
      "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\036'; } >>" +
      shellQuote(dir_.path() + "/calls.log") +
      "\n"
      "case \"$*\" in\n";
  for (const Rule& rule : rules_) {
    script += shellQuote(rule.prefix) + "*)\n" + rule.action + ";;\n";
  }
  script += "esac\nexit 0\n";
  WriteExecutable(BinDir() + "/ip", script);
}

std::vector<std::vector<std::string>> FakeIp::Calls() const {
  std::ifstream in(dir_.path() + "/calls.log", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string log = buffer.str();

  std::vector<std::vector<std::string>> calls;
  size_t start = 0;
  for (size_t end; (end = log.find(kRecordEnd, start)) != std::string::npos; start = end + 1) {
    std::vector<std::string> args;
    size_t field = start;
    for (size_t stop; (stop = log.find(kFieldEnd, field)) < end; field = stop + 1) {
      args.push_back(log.substr(field, stop - field));
    }
    calls.push_back(std::move(args));
  }
  return calls;
}

}  // namespace qor::fakes
