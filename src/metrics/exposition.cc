// Every line is written straight into the caller's text: no temporary string, no per-sample
// buffer but the stack's. Doubles are written as Prometheus's own Go clients write them
// (strconv's 'g' with the shortest digits: scientific below 1e-4 and from 1e6 on), so that a
// bucket reads le="0.005" here as it does from any other exporter.
#include "metrics/exposition.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace qor::metrics {
namespace {

constexpr std::string_view typeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// Appends `s` with a backslash before each backslash and line feed (as "\\" and "\n"), and
// before each double quote when `quote` is set: the escapes of help texts and label values.
void appendEscaped(std::string& text, std::string_view s, bool quote) {
  const std::string_view special = quote ? std::string_view("\\\n\"") : std::string_view("\\\n");
  for (size_t at = s.find_first_of(special); at != std::string_view::npos;
       at = s.find_first_of(special)) {
    text.append(s.substr(0, at));
    text.push_back('\\');
    text.push_back(s[at] == '\n' ? 'n' : s[at]);
    s.remove_prefix(at + 1);
  }
  text.append(s);
}

// Room for the longest shortest form of a double ("-2.2250738585072014e-308").
using DoubleBuffer = std::array<char, 32>;

std::string_view formatDouble(DoubleBuffer& buf, double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char* const first = buf.data();
  char* const last = buf.data() + buf.size();
  auto result = std::to_chars(first, last, value, std::chars_format::scientific);
  const std::string_view scientific(first, size_t(result.ptr - first));
  int exponent = 0;
  const size_t e = scientific.rfind('e');
  const char* exponent_first = scientific.data() + e + 1;
  if (*exponent_first == '+') ++exponent_first;
  std::from_chars(exponent_first, scientific.data() + scientific.size(), exponent);
  if (exponent < -4 || exponent >= 6) return scientific;
  result = std::to_chars(first, last, value, std::chars_format::fixed);
  return {first, size_t(result.ptr - first)};
}

std::string_view formatInteger(std::array<char, 20>& buf, uint64_t value) {
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return {buf.data(), size_t(result.ptr - buf.data())};
}

}  // namespace

void Exposition::Family(std::string_view name, Type type, std::string_view help) {
  family_ = name;
  text_.append("# HELP ");
  text_.append(name);
  text_.push_back(' ');
  appendEscaped(text_, help, /*quote=*/false);
  text_.append("\n# TYPE ");
  text_.append(name);
  text_.push_back(' ');
  text_.append(typeName(type));
  text_.push_back('\n');
}

void Exposition::beginSample(std::string_view suffix, std::span<const Label> labels) {
  text_.append(family_);
  text_.append(suffix);
  if (labels.empty()) return;
  char separator = '{';
  for (const Label& label : labels) {
    text_.push_back(separator);
    separator = ',';
    text_.append(label.name);
    text_.append("=\"");
    appendEscaped(text_, label.value, /*quote=*/true);
    text_.push_back('"');
  }
  text_.push_back('}');
}

void Exposition::beginSample(std::string_view suffix, std::span<const Label> labels, Label last) {
  beginSample(suffix, labels);
  // The label list is still open: replace its closing brace, or open one.
  if (labels.empty()) {
    text_.push_back('{');
  } else {
    text_.back() = ',';
  }
  text_.append(last.name);
  text_.append("=\"");
  appendEscaped(text_, last.value, /*quote=*/true);
  text_.append("\"}");
}

void Exposition::endSample(uint64_t value) {
  std::array<char, 20> buf;
  text_.push_back(' ');
  text_.append(formatInteger(buf, value));
  text_.push_back('\n');
}

void Exposition::endSample(double value) {
  DoubleBuffer buf;
  text_.push_back(' ');
  text_.append(formatDouble(buf, value));
  text_.push_back('\n');
}

void Exposition::Sample(std::span<const Label> labels, uint64_t value) {
  beginSample({}, labels);
  endSample(value);
}

void Exposition::Sample(std::span<const Label> labels, double value) {
  beginSample({}, labels);
  endSample(value);
}

void Exposition::Histogram(std::span<const Label> labels, std::span<const double> bounds,
                           std::span<const uint64_t> counts, double sum) {
  uint64_t below = 0;
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (i < counts.size()) below += counts[i];
    DoubleBuffer buf;
    beginSample("_bucket", labels, {"le", formatDouble(buf, bounds[i])});
    endSample(below);
  }
  if (bounds.size() < counts.size()) below += counts[bounds.size()];
  beginSample("_bucket", labels, {"le", "+Inf"});
  endSample(below);
  beginSample("_sum", labels);
  endSample(sum);
  beginSample("_count", labels);
  endSample(below);
}

}  // namespace qor::metrics
