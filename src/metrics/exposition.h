// Exposition: the Prometheus text format, version 0.0.4, written into a text the caller owns.
//
// A scrape is one Exposition over one std::string. Each family is begun once with Family(),
// which writes its HELP and TYPE lines; the samples that follow, up to the next Family(), are
// its own. A family with no sample is still written: its two lines tell a scraper that the name
// exists before anything has been counted. Samples carry no time stamp (the scraper stamps them).
//
// Nothing is allocated but the growth of the text: a caller that keeps its text between scrapes
// (clear() keeps the capacity) writes the next scrape of the same families without allocating.
//
// Names of families and labels are the caller's constants and must already be valid
// ([a-zA-Z_:][a-zA-Z0-9_:]* and [a-zA-Z_][a-zA-Z0-9_]*, a label name not beginning with "__");
// they are written as given, and each family is begun once per scrape. Label values and help
// texts may hold any bytes: a backslash, a line feed and (in label values) a double quote are
// escaped as the format says, everything else is written as it is.
//
// Not thread-safe: one scrape, one thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qor::metrics {

enum class Type { kCounter, kGauge, kHistogram };

struct Label {
  std::string_view name;
  std::string_view value;
};

class Exposition {
 public:
  // Appends to `text`, which outlives this object.
  explicit Exposition(std::string& text) noexcept : text_(text) {}

  // Begins the family `name` of `type`: its HELP line with `help`, and its TYPE line. `name` is
  // kept, as a view, until the next Family().
  void Family(std::string_view name, Type type, std::string_view help);

  // A sample of the current counter or gauge family with these labels (none: `{}`). An integer
  // is written exactly; a double as the shortest text that reads back as the same double, or as
  // +Inf, -Inf or NaN.
  void Sample(std::span<const Label> labels, uint64_t value);
  void Sample(std::span<const Label> labels, double value);
  void Sample(std::initializer_list<Label> labels, uint64_t value) {
    Sample(std::span(labels.begin(), labels.size()), value);
  }
  void Sample(std::initializer_list<Label> labels, double value) {
    Sample(std::span(labels.begin(), labels.size()), value);
  }

  // The series of the current histogram family for one set of labels: one `_bucket` sample for
  // each upper bound in `bounds` (ascending) and one for +Inf, each counting the observations at
  // or below its bound, then `_sum` (`sum`) and `_count`. `counts` holds the observations of
  // each bucket alone, not accumulated, one more than there are bounds (the last: above every
  // bound); a shorter `counts` is taken as zeros for the buckets it lacks. The count is their
  // total, so `_count` always equals the +Inf bucket.
  void Histogram(std::span<const Label> labels, std::span<const double> bounds,
                 std::span<const uint64_t> counts, double sum);

 private:
  void beginSample(std::string_view suffix, std::span<const Label> labels);
  void beginSample(std::string_view suffix, std::span<const Label> labels, Label last);
  void endSample(uint64_t value);
  void endSample(double value);

  std::string& text_;
  std::string_view family_;
};

}  // namespace qor::metrics
