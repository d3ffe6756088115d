#include "metrics/families.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "metrics/exposition.h"

namespace qor::metrics {
namespace {

// A scrape read back: each family's TYPE, and each sample's value by its series as written
// (name and labels).
struct Scrape {
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> samples;
  std::vector<std::string> problems;
};

Scrape readBack(const std::string& text) {
  Scrape scrape;
  std::istringstream lines(text);
  std::string help_of;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# HELP ")) {
      help_of = line.substr(7, line.find(' ', 7) - 7);
      if (scrape.types.contains(help_of)) scrape.problems.push_back("written twice: " + help_of);
    } else if (line.starts_with("# TYPE ")) {
      std::istringstream fields(line.substr(7));
      std::string name;
      std::string type;
      fields >> name >> type;
      if (name != help_of) scrape.problems.push_back("TYPE without its HELP just before: " + name);
      scrape.types[name] = type;
    } else {
      const size_t space = line.rfind(' ');
      scrape.samples[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return scrape;
}

// Each field a value of its own, so that a field written under another's name shows.
DaemonCounts distinctCounts() {
  DaemonCounts counts;
  for (size_t i = 0; i < counts.requests.size(); ++i) counts.requests[i] = 1000 + i;
  counts.requests_without_token = 1;
  counts.forwarded_refused = 2;
  counts.rate_limited = 3;
  counts.tokens_issued = 4;
  counts.tokens_live = 5;
  counts.tokens_capacity = 6;
  counts.tokens_let_go = 7;
  counts.tokens_refused = 8;
  counts.rate_limit_clients = 9;
  counts.rate_limit_clients_capacity = 10;
  counts.rate_limit_full_refused = 11;
  counts.connections_accepted = 12;
  counts.connections_open = 13;
  counts.connections_refused_cap = 14;
  counts.connections_refused_address = 15;
  counts.lingering_closes = 16;
  counts.request_durations.buckets[0] = 17;
  counts.request_durations.buckets[kRequestDurationBuckets - 1] = 18;
  counts.request_durations.sum_nanoseconds = 2'500'000'000;
  return counts;
}

std::string writtenFamilies(const DaemonCounts& counts) {
  std::string text;
  Exposition out(text);
  WriteDaemonFamilies(out, counts);
  return text;
}

TEST(DaemonFamiliesTest, WritesEachCountUnderItsOwnName) {
  const Scrape scrape = readBack(writtenFamilies(distinctCounts()));
  EXPECT_TRUE(scrape.problems.empty()) << ::testing::PrintToString(scrape.problems);
  struct Row {
    const char* series;
    const char* type;  // of the series' family
    const char* value;
  };
  const Row rows[] = {
      {"qor_imds_requests_total{code=\"200\"}", "counter", "1000"},
      {"qor_imds_requests_total{code=\"429\"}", "counter", "1007"},
      {"qor_imds_requests_total{code=\"502\"}", "counter", "1010"},
      {"qor_imds_requests_total{code=\"503\"}", "counter", "1011"},
      {"qor_imds_requests_without_token_total", "counter", "1"},
      {"qor_imds_forwarded_refused_total", "counter", "2"},
      {"qor_imds_rate_limited_total", "counter", "3"},
      {"qor_imds_tokens_issued_total", "counter", "4"},
      {"qor_imds_tokens_live", "gauge", "5"},
      {"qor_imds_tokens_capacity", "gauge", "6"},
      {"qor_imds_tokens_let_go_total", "counter", "7"},
      {"qor_imds_tokens_refused_total", "counter", "8"},
      {"qor_imds_rate_limit_clients", "gauge", "9"},
      {"qor_imds_rate_limit_clients_capacity", "gauge", "10"},
      {"qor_imds_rate_limit_full_refused_total", "counter", "11"},
      {"qor_imds_connections_accepted_total", "counter", "12"},
      {"qor_imds_connections_open", "gauge", "13"},
      {"qor_imds_connections_refused_total{reason=\"cap\"}", "counter", "14"},
      {"qor_imds_connections_refused_total{reason=\"address\"}", "counter", "15"},
      {"qor_imds_lingering_closes_total", "counter", "16"},
      {"qor_imds_request_duration_seconds_bucket{le=\"2e-06\"}", "histogram", "17"},
      {"qor_imds_request_duration_seconds_bucket{le=\"1\"}", "histogram", "17"},
      {"qor_imds_request_duration_seconds_bucket{le=\"+Inf\"}", "histogram", "35"},
      {"qor_imds_request_duration_seconds_count", "histogram", "35"},
      {"qor_imds_request_duration_seconds_sum", "histogram", "2.5"},
      {"qor_imds_build_info{version=\"" QOR_IMDS_VERSION "\"}", "gauge", "1"},
  };
  std::set<std::string> named;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.series);
    const std::string series = row.series;
    std::string family = series.substr(0, series.find('{'));
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      if (scrape.types.contains(family)) break;
      if (family.ends_with(suffix)) family.resize(family.size() - std::string_view(suffix).size());
    }
    named.insert(family);
    EXPECT_EQ(scrape.types.count(family) ? scrape.types.at(family) : "(no family)", row.type);
    EXPECT_EQ(scrape.samples.count(series) ? scrape.samples.at(series) : "(no sample)", row.value);
  }
  // Every family written is one the rows name, and each counter's name says it is one.
  for (const auto& [family, type] : scrape.types) {
    EXPECT_TRUE(named.contains(family)) << family << " is written but checked by no row";
    if (type == "counter") {
      EXPECT_TRUE(family.ends_with("_total")) << family;
    }
  }
}

// A series that first appears at 1 has that increase lost to rate() and increase(): each status
// and each reason is there, at 0, before anything is counted.
TEST(DaemonFamiliesTest, WritesEverySeriesBeforeAnythingIsCounted) {
  const Scrape scrape = readBack(writtenFamilies(DaemonCounts{}));
  for (const int status : kAnsweredStatuses) {
    const std::string series = "qor_imds_requests_total{code=\"" + std::to_string(status) + "\"}";
    SCOPED_TRACE(series);
    ASSERT_TRUE(scrape.samples.contains(series));
    EXPECT_EQ(scrape.samples.at(series), "0");
  }
  for (const char* series :
       {"qor_imds_connections_refused_total{reason=\"cap\"}",
        "qor_imds_connections_refused_total{reason=\"address\"}",
        "qor_imds_request_duration_seconds_bucket{le=\"+Inf\"}", "qor_imds_tokens_refused_total"}) {
    SCOPED_TRACE(series);
    ASSERT_TRUE(scrape.samples.contains(series));
    EXPECT_EQ(scrape.samples.at(series), "0");
  }
}

TEST(DaemonFamiliesTest, GivesEachAnsweredStatusItsOwnSlotAndNoOtherStatusOne) {
  std::set<size_t> slots;
  for (const int status : kAnsweredStatuses) {
    SCOPED_TRACE(status);
    const std::optional<size_t> slot = StatusSlot(status);
    ASSERT_TRUE(slot.has_value());
    EXPECT_LT(*slot, DaemonCounts{}.requests.size());
    slots.insert(*slot);
  }
  EXPECT_EQ(slots.size(), kAnsweredStatuses.size());
  for (const int status : {0, 100, 201, 302, 402, 501, 999, -200}) {
    SCOPED_TRACE(status);
    EXPECT_FALSE(StatusSlot(status).has_value());
  }
}

}  // namespace
}  // namespace qor::metrics
