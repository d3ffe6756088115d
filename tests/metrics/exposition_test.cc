#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <string_view>

// Every allocation of this test binary goes through here, so that a test can count those made
// while it writes. Forwarded to malloc and free, as the default ones do. GCC, once it has inlined
// them into their callers, takes the free of what operator new returned for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<bool> counting{false};
std::atomic<size_t> allocations{0};
}  // namespace

void* operator new(size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t /*size*/) noexcept {
  std::free(p);
}

namespace qor::metrics {
namespace {

using Write = std::function<void(Exposition&)>;

std::string written(const Write& write) {
  std::string text;
  Exposition out(text);
  write(out);
  return text;
}

TEST(ExpositionTest, WritesEachKindOfFamilyExactly) {
  struct Case {
    const char* label;
    Write write;
    std::string_view want;
  };
  const std::array<double, 2> bounds = {0.1, 1};
  const Case cases[] = {
      {"a counter without labels",
       [](Exposition& out) {
         out.Family("a_total", Type::kCounter, "Things counted.");
         out.Sample({}, uint64_t{7});
       },
       "# HELP a_total Things counted.\n# TYPE a_total counter\na_total 7\n"},
      {"a gauge with two labels, in the order given",
       [](Exposition& out) {
         out.Family("b", Type::kGauge, "B.");
         out.Sample({{"zone", "x"}, {"code", "200"}}, uint64_t{1});
         out.Sample({{"zone", "y"}, {"code", "404"}}, uint64_t{0});
       },
       "# HELP b B.\n# TYPE b gauge\nb{zone=\"x\",code=\"200\"} 1\nb{zone=\"y\",code=\"404\"} 0\n"},
      {"a family with no sample keeps its two lines",
       [](Exposition& out) { out.Family("c_total", Type::kCounter, "Nothing yet."); },
       "# HELP c_total Nothing yet.\n# TYPE c_total counter\n"},
      {"the largest count, exactly",
       [](Exposition& out) {
         out.Family("d_total", Type::kCounter, "D.");
         out.Sample({}, std::numeric_limits<uint64_t>::max());
       },
       "# HELP d_total D.\n# TYPE d_total counter\nd_total 18446744073709551615\n"},
      {"an empty help text",
       [](Exposition& out) {
         out.Family("e", Type::kGauge, "");
         out.Sample({}, uint64_t{2});
       },
       "# HELP e \n# TYPE e gauge\ne 2\n"},
      {"a histogram: buckets accumulated, +Inf, _sum and _count",
       [&bounds](Exposition& out) {
         out.Family("f_seconds", Type::kHistogram, "F.");
         const std::array<uint64_t, 3> counts = {1, 2, 3};
         out.Histogram({}, bounds, counts, 4.5);
       },
       "# HELP f_seconds F.\n# TYPE f_seconds histogram\n"
       "f_seconds_bucket{le=\"0.1\"} 1\nf_seconds_bucket{le=\"1\"} 3\n"
       "f_seconds_bucket{le=\"+Inf\"} 6\nf_seconds_sum 4.5\nf_seconds_count 6\n"},
      {"a histogram's labels come before le, and on _sum and _count",
       [&bounds](Exposition& out) {
         out.Family("g_seconds", Type::kHistogram, "G.");
         const std::array<uint64_t, 3> counts = {0, 0, 2};
         const std::array<Label, 2> labels = {{{"path", "/x"}, {"code", "200"}}};
         out.Histogram(labels, bounds, counts, 9);
       },
       "# HELP g_seconds G.\n# TYPE g_seconds histogram\n"
       "g_seconds_bucket{path=\"/x\",code=\"200\",le=\"0.1\"} 0\n"
       "g_seconds_bucket{path=\"/x\",code=\"200\",le=\"1\"} 0\n"
       "g_seconds_bucket{path=\"/x\",code=\"200\",le=\"+Inf\"} 2\n"
       "g_seconds_sum{path=\"/x\",code=\"200\"} 9\ng_seconds_count{path=\"/x\",code=\"200\"} 2\n"},
      {"a histogram with nothing observed, counts missing",
       [&bounds](Exposition& out) {
         out.Family("h_seconds", Type::kHistogram, "H.");
         out.Histogram({}, bounds, {}, 0);
       },
       "# HELP h_seconds H.\n# TYPE h_seconds histogram\n"
       "h_seconds_bucket{le=\"0.1\"} 0\nh_seconds_bucket{le=\"1\"} 0\n"
       "h_seconds_bucket{le=\"+Inf\"} 0\nh_seconds_sum 0\nh_seconds_count 0\n"},
      {"families in turn: each sample is its own family's",
       [](Exposition& out) {
         out.Family("i_total", Type::kCounter, "I.");
         out.Sample({}, uint64_t{1});
         out.Family("j", Type::kGauge, "J.");
         out.Sample({}, uint64_t{2});
       },
       "# HELP i_total I.\n# TYPE i_total counter\ni_total 1\n"
       "# HELP j J.\n# TYPE j gauge\nj 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(written(c.write), c.want);
  }
}

// As Prometheus's Go clients write them (strconv 'g', shortest), so that a bound or a value
// reads the same here as from any other exporter.
TEST(ExpositionTest, WritesDoublesAsTheShortestTextThatReadsBackTheSame) {
  struct Case {
    const char* label;
    double value;
    std::string_view want;
  };
  const Case cases[] = {
      {"zero", 0.0, "0"},
      {"a whole number", 100.0, "100"},
      {"a fraction", 0.005, "0.005"},
      {"a negative", -2.5, "-2.5"},
      {"1e-4 still fixed", 1e-4, "0.0001"},
      {"below 1e-4 scientific", 2e-6, "2e-06"},
      {"just under 1e6 fixed", 999999.5, "999999.5"},
      {"1e6 scientific", 1e6, "1e+06"},
      {"a start time", 1700000000.25, "1.70000000025e+09"},
      {"shortest digits, not seventeen", 0.1 + 0.2, "0.30000000000000004"},
      {"positive infinity", std::numeric_limits<double>::infinity(), "+Inf"},
      {"negative infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = written([&c](Exposition& out) {
      out.Family("v", Type::kGauge, "V.");
      out.Sample({}, c.value);
    });
    EXPECT_EQ(text, "# HELP v V.\n# TYPE v gauge\nv " + std::string(c.want) + "\n");
    const std::array<double, 1> bound = {c.value};
    if (!std::isfinite(c.value)) continue;
    const std::string histogram = written([&bound](Exposition& out) {
      out.Family("w", Type::kHistogram, "W.");
      out.Histogram({}, bound, {}, 0);
    });
    EXPECT_NE(histogram.find("w_bucket{le=\"" + std::string(c.want) + "\"} 0\n"), std::string::npos)
        << histogram;
  }
}

TEST(ExpositionTest, EscapesLabelValuesAndHelpTextsAsTheFormatSays) {
  struct Case {
    const char* label;
    std::string_view in;
    std::string_view as_label;  // in a label value
    std::string_view as_help;   // in a help text
  };
  const Case cases[] = {
      {"plain", "abc", "abc", "abc"},
      {"empty", "", "", ""},
      {"a backslash", R"(a\b)", R"(a\\b)", R"(a\\b)"},
      {"a double quote: escaped in a label only", R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
      {"a line feed", "one\ntwo", R"(one\ntwo)", R"(one\ntwo)"},
      {"all three, side by side", "\\\"\n", R"(\\\"\n)", "\\\\\"\\n"},
      {"at the ends", "\nx\\", R"(\nx\\)", R"(\nx\\)"},
      {"a tab and a carriage return as they are", "a\tb\rc", "a\tb\rc", "a\tb\rc"},
      {"UTF-8 as it is", "gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"an escape-looking text is escaped again", R"(\n)", R"(\\n)", R"(\\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = written([&c](Exposition& out) {
      out.Family("x", Type::kGauge, c.in);
      out.Sample({{"v", c.in}}, uint64_t{1});
    });
    EXPECT_EQ(text, "# HELP x " + std::string(c.as_help) + "\n# TYPE x gauge\nx{v=\"" +
                        std::string(c.as_label) + "\"} 1\n");
  }
}

TEST(ExpositionTest, AppendsToTheTextItIsGiven) {
  std::string text = "kept\n";
  Exposition out(text);
  out.Family("y", Type::kGauge, "Y.");
  EXPECT_EQ(text, "kept\n# HELP y Y.\n# TYPE y gauge\n");
}

// The text is the one thing that grows: a scrape into a text with room from the last one, with
// labels, escapes, doubles and a histogram, allocates nothing.
TEST(ExpositionTest, AllocatesNothingOnceTheTextHasRoom) {
  const std::array<double, 3> bounds = {1e-6, 0.25, 1};
  const std::array<uint64_t, 4> counts = {5, 6, 7, 8};
  const auto scrape = [&](std::string& text) {
    text.clear();
    Exposition out(text);
    out.Family("z_total", Type::kCounter, "Z, with a \\ and a\nline feed.");
    out.Sample({{"code", "200"}, {"note", "a \"quoted\"\\value"}}, uint64_t{12345});
    out.Sample({}, 1.7e9);
    out.Family("z_seconds", Type::kHistogram, "Z.");
    const std::array<Label, 1> labels = {{{"path", "/"}}};
    out.Histogram(labels, bounds, counts, 0.125);
  };
  std::string text;
  scrape(text);
  const std::string first = text;
  allocations = 0;
  counting = true;
  scrape(text);
  counting = false;
  EXPECT_EQ(allocations.load(), 0u);
  EXPECT_EQ(text, first);
}

}  // namespace
}  // namespace qor::metrics
