/*
 * Tests the process-wide logger through its test hooks: the fixture pins the time zone and a fake
 * clock, so captured lines can be compared byte for byte. Most tests configure with SetUpForTest
 * and read entries back with TakeCapturedForTest. The console test instead uses the real SetUp
 * with standard output and error redirected into files. TearDown closes the logger and clears both
 * hooks, so each test begins unconfigured. The tests cover level filtering, JSON and plain
 * encoding, lazy formatting, key order, truncation, the stack cooldown, the logger's lifecycle,
 * rejected settings and alert limiting.
 */
#include "platform/log/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/log/alert.h"
#include "platform/log/test_util.h"

namespace platform::logx {
namespace {

using testing::FakeNow;
using testing::UtcNanos;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A POSIX TZ string with the sign inverted: a zone named "+08" that is eight hours east of
    // UTC, so 06:07 UTC is written as 14:07+08:00.
    testing::SetTimeZone("<+08>-8");
    testing::fake_now_ns = UtcNanos(2024, 3, 5, 6, 7, 9, 123);
    SetClockForTest(FakeNow);
  }
  // Close comes first so that no output from this test outlives it. The terminal override is
  // cleared because it would otherwise apply to the next test's SetUp.
  void TearDown() override {
    Close();
    SetClockForTest(nullptr);
    SetTerminalForTest(std::nullopt);
  }
};

// Distinct bytes make the order visible in the hex: the trace is written as a0a1…af and the span
// as 1011…17.
SpanContext TestSpan() {
  SpanContext span;
  for (int i = 0; i < 16; ++i) {
    span.trace_id[i] = static_cast<uint8_t>(0xa0 + i);
  }
  for (int i = 0; i < 8; ++i) {
    span.span_id[i] = static_cast<uint8_t>(0x10 + i);
  }
  span.flags = 1;
  return span;
}

// Builds the expected "caller" value, the file path from log/ on followed by the call's line.
std::string CallerOf(const Loc& loc) {
  return "log/log_test.cpp:" + std::to_string(loc.line());
}

// Each case lists the kinds that its level lets through. Turning Stat off removes only kStat, and
// at "severe" alerts still pass.
TEST_F(LogTest, LevelsLetThroughTheirKinds) {
  struct Case {
    const char* level;
    bool stat;
    std::vector<Kind> written;
  };
  const std::vector<Kind> all = {Kind::kDebug, Kind::kInfo,  Kind::kError,  Kind::kSlow,
                                 Kind::kStat,  Kind::kAlert, Kind::kSevere, Kind::kStack};
  const Case cases[] = {
      {"debug", true, all},
      {"info", true, {Kind::kInfo, Kind::kError, Kind::kSlow, Kind::kStat, Kind::kAlert, Kind::kSevere, Kind::kStack}},
      {"info", false, {Kind::kInfo, Kind::kError, Kind::kSlow, Kind::kAlert, Kind::kSevere, Kind::kStack}},
      {"error", true, {Kind::kError, Kind::kSlow, Kind::kAlert, Kind::kSevere, Kind::kStack}},
      {"severe", true, {Kind::kAlert, Kind::kSevere}},
  };
  // Indexed by Kind's numeric value: kSevere is written as "fatal" and kStack as "error".
  const char* texts[] = {"debug", "info", "error", "slow", "stat", "alert", "fatal", "error"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.level) + (c.stat ? " stat" : " no stat"));
    LogConf conf;
    conf.Level = c.level;
    conf.Stat = c.stat;
    // A cooldown of 0 keeps the kStack entry of each later case from being suppressed by the one
    // before it.
    conf.StackCooldownMillis = 0;
    SetUpForTest(conf);
    std::vector<std::string> want;
    for (Kind k : all) {
      bool expected = std::find(c.written.begin(), c.written.end(), k) != c.written.end();
      EXPECT_EQ(Enabled(k), expected) << texts[static_cast<int>(k)];
      // Disabled kinds are passed to Write as well, to show that Write filters them itself and not
      // only Enabled.
      Write(k, nullptr, "x", nullptr, Loc::current());
      if (expected) {
        want.push_back(texts[static_cast<int>(k)]);
      }
    }
    std::vector<std::string> got;
    for (const std::string& line : TakeCapturedForTest()) {
      rapidjson::Document doc;
      doc.Parse(line.c_str());
      ASSERT_FALSE(doc.HasParseError()) << line;
      got.push_back(doc["level"].GetString());
    }
    EXPECT_EQ(got, want);
  }
}

// Keys come in byte order, so "Able" sorts before "bytes". The raw "42" is written unquoted, and
// 12.345 becomes "12.3ms". The extra field "caller" loses to the built-in caller.
TEST_F(LogTest, JsonLineByteForByte) {
  SetUpForTest(LogConf{});
  auto ctx = Context::Background()->WithSpan(TestSpan());
  Extras extras{12.345, {{"zeta", "last"}, {"Able", "upper first"}, {"bytes", "42", true}, {"caller", "dup"}}};
  Loc loc = Loc::current();
  Write(Kind::kSlow, &ctx, "took \"long\"", &extras, loc);
  Loc plain_loc = Loc::current();
  Info("hi", plain_loc);
  auto lines = TakeCapturedForTest();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "{\"@timestamp\":\"2024-03-05T14:07:09.123+08:00\",\"Able\":\"upper first\",\"bytes\":42,"
            "\"caller\":\"" +
                CallerOf(loc) +
                "\",\"content\":\"took \\\"long\\\"\",\"duration\":\"12.3ms\",\"level\":\"slow\","
                "\"span\":\"1011121314151617\",\"trace\":\"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\","
                "\"zeta\":\"last\"}\n");
  EXPECT_EQ(lines[1], "{\"@timestamp\":\"2024-03-05T14:07:09.123+08:00\",\"caller\":\"" + CallerOf(plain_loc) +
                          "\",\"content\":\"hi\",\"level\":\"info\"}\n");
}

// Counts how often it is formatted.
struct Counted {
  // A pointer, so the formatter below can count into a variable owned by the test.
  int* formatted;
};

}  // namespace
}  // namespace platform::logx

// Must sit in namespace fmt, hence the reopened namespaces. It parses format specs as a
// string_view would and always prints "counted".
template <>
struct fmt::formatter<platform::logx::Counted> : fmt::formatter<std::string_view> {
  auto format(const platform::logx::Counted& c, fmt::format_context& out) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", out);
  }
};

namespace platform::logx {
namespace {

TEST_F(LogTest, FormattedEntriesFormatOnlyWhenWritten) {
  LogConf conf;
  conf.Level = "error";
  SetUpForTest(conf);
  auto ctx = Context::Background();
  int formatted = 0;
  // At level "error" the info and debug helpers skip fmt::format, so Counted is never formatted.
  Infof(ctx, "skipped {}", Counted{&formatted});
  InfoWithf(ctx, Extras{}, "skipped {}", Counted{&formatted});
  Debugf(ctx, "skipped {}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(TakeCapturedForTest().empty());

  // FormatAt's default Loc::current() takes the line of the call, which is the next line.
  const uint_least32_t call_line = Loc::current().line() + 1;
  ErrorWithf(ctx, Extras{1.0, {}}, "stmt {} failed: {}", 7, Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  auto lines = TakeCapturedForTest();
  ASSERT_EQ(lines.size(), 1u);
  // The caller is the line of the call, as with the plain helpers.
  EXPECT_EQ(lines[0], "{\"@timestamp\":\"2024-03-05T14:07:09.123+08:00\",\"caller\":\"log/log_test.cpp:" +
                          std::to_string(call_line) +
                          "\",\"content\":\"stmt 7 failed: counted\",\"duration\":\"1.0ms\",\"level\":\"error\"}\n");
}

// Each key is added twice, first as a raw number and then as "repeat". The check inside the loop
// shows that the first one is kept.
TEST_F(LogTest, KeysComeInByteOrderWhateverTheFieldCount) {
  SetUpForTest(LogConf{});
  for (int count : {3, 40}) {
    SCOPED_TRACE(count);
    Extras extras;
    for (int i = count; i > 0; --i) {
      // With 40 keys, byte order puts "f10" before "f2".
      extras.fields.push_back({"f" + std::to_string(i), std::to_string(i), true});
      extras.fields.push_back({"f" + std::to_string(i), "repeat"});
    }
    InfoWith(Context::Background(), "c", extras);
    auto lines = TakeCapturedForTest();
    ASSERT_EQ(lines.size(), 1u);
    rapidjson::Document doc;
    doc.Parse(lines[0].c_str());
    ASSERT_FALSE(doc.HasParseError());
    std::vector<std::string> keys;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
      keys.push_back(it->name.GetString());
      if (keys.back()[0] == 'f') {
        // The first of two fields with one key is the one written.
        EXPECT_EQ(keys.back().substr(1), std::to_string(it->value.GetInt()));
      }
    }
    // The 4 are @timestamp, caller, content and level; there is no duration, and each duplicate
    // key counts once.
    EXPECT_EQ(keys.size(), static_cast<size_t>(4 + count));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
}

TEST_F(LogTest, PlainLineByteForByteAndColours) {
  struct Case {
    bool terminal;
    const char* no_color;
    const char* term;
    bool coloured;
  };
  // Colour needs a terminal with NO_COLOR unset (even an empty value turns it off) and TERM not
  // "dumb". An unset TERM still gets colour.
  const Case cases[] = {
      {true, nullptr, "xterm", true}, {false, nullptr, "xterm", false}, {true, "1", "xterm", false},
      {true, "", "xterm", false},     {true, nullptr, "dumb", false},   {true, nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.terminal) + " " + (c.no_color ? c.no_color : "-") + " " + (c.term ? c.term : "-"));
    // Set before SetUpForTest, because the override only applies from the next SetUp.
    SetTerminalForTest(c.terminal);
    c.no_color ? setenv("NO_COLOR", c.no_color, 1) : unsetenv("NO_COLOR");
    c.term ? setenv("TERM", c.term, 1) : unsetenv("TERM");
    LogConf conf;
    conf.Encoding = "plain";
    conf.TimeFormat = "2006-01-02 15:04:05.000";
    SetUpForTest(conf);
    Extras extras{2.0, {{"k", "v v"}}};
    Loc loc = Loc::current();
    Write(Kind::kError, nullptr, "broke\nhere", &extras, loc);
    auto lines = TakeCapturedForTest();
    ASSERT_EQ(lines.size(), 1u);
    // Plain fields are separated by tabs: the time in the configured layout, the level padded with
    // spaces (and wrapped in red codes when coloured), and the content with its newline escaped.
    // Then come caller, duration and the fields as key=value, with "v v" unquoted.
    std::string level = c.coloured ? "\x1b[31m error \x1b[0m" : " error ";
    EXPECT_EQ(lines[0], "2024-03-05 14:07:09.123\t" + level + "\tbroke\\nhere\tcaller=" + CallerOf(loc) +
                            "\tduration=2.0ms\tk=v v\n");
  }
  // NO_COLOR is removed so it cannot turn colour off in later tests.
  unsetenv("NO_COLOR");
}

// The limit counts bytes. The second content is 8 bytes and keeps its first 6, "abcdé", and gains
// "truncated": true. Content within the limit gets no such key.
TEST_F(LogTest, LongContentIsCutAndMarked) {
  LogConf conf;
  conf.MaxContentLength = 6;
  SetUpForTest(conf);
  Info("short");
  Info("abcd\xC3\xA9\xC3\xA9");  // the cut falls inside the second "é"
  auto lines = TakeCapturedForTest();
  ASSERT_EQ(lines.size(), 2u);
  rapidjson::Document a;
  a.Parse(lines[0].c_str());
  EXPECT_STREQ(a["content"].GetString(), "short");
  EXPECT_FALSE(a.HasMember("truncated"));
  rapidjson::Document b;
  b.Parse(lines[1].c_str());
  EXPECT_STREQ(b["content"].GetString(), "abcd\xC3\xA9");
  ASSERT_TRUE(b.HasMember("truncated"));
  EXPECT_TRUE(b["truncated"].GetBool());
}

// With a 100 ms cooldown, stacks 0 ms and 99 ms after the first are dropped, and the one at
// exactly 100 ms is written with level "error".
TEST_F(LogTest, StackEntriesRespectTheCooldown) {
  LogConf conf;
  conf.StackCooldownMillis = 100;
  SetUpForTest(conf);
  Stack("first");
  Stack("dropped");
  testing::fake_now_ns += 99'000'000;
  Stack("still dropped");
  testing::fake_now_ns += 1'000'000;
  Stack("second");
  auto lines = TakeCapturedForTest();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"first\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"second\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"level\":\"error\""), std::string::npos);
}

// Before setup even severe entries are disabled; after Close, entries leave nothing to capture.
TEST_F(LogTest, NothingIsWrittenBeforeSetUpOrAfterClose) {
  Close();
  EXPECT_FALSE(Enabled(Kind::kSevere));
  SetUpForTest(LogConf{});
  Info("kept");
  EXPECT_EQ(TakeCapturedForTest().size(), 1u);
  Close();
  Info("lost");
  EXPECT_TRUE(TakeCapturedForTest().empty());
}

// Redirects a standard descriptor into a file for the life of the object.
class Redirect {
 public:
  // fflush(nullptr) empties the stdio buffers so that earlier output does not land in the file.
  // dup keeps the original descriptor for the destructor to restore.
  Redirect(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
    std::fflush(nullptr);
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

// Close runs while the redirects are still in place: all 1001 stdout lines, in order, show that
// Close writes what is queued. Info and stat go to stdout; error, slow and fatal go to stderr.
TEST_F(LogTest, ConsoleModeSplitsStreamsAndCloseFlushes) {
  SetClockForTest(nullptr);
  testing::TempDir dir;
  std::string out = (dir.path() / "out").string();
  std::string err = (dir.path() / "err").string();
  {
    Redirect o(STDOUT_FILENO, out);
    Redirect e(STDERR_FILENO, err);
    ASSERT_TRUE(logx::SetUp(LogConf{}).ok());
    for (int i = 0; i < 1000; ++i) {
      Info("info " + std::to_string(i));
    }
    Error("an error");
    Slow("a slow call");
    Stat("a stat");
    Severe("the end");
    Close();
  }
  auto out_lines = testing::Lines(testing::ReadAll(out));
  auto err_lines = testing::Lines(testing::ReadAll(err));
  ASSERT_EQ(out_lines.size(), 1001u);
  EXPECT_NE(out_lines[999].find("\"content\":\"info 999\""), std::string::npos);
  EXPECT_NE(out_lines[1000].find("\"level\":\"stat\""), std::string::npos);
  ASSERT_EQ(err_lines.size(), 3u);
  EXPECT_NE(err_lines[0].find("\"level\":\"error\""), std::string::npos);
  EXPECT_NE(err_lines[1].find("\"level\":\"slow\""), std::string::npos);
  EXPECT_NE(err_lines[2].find("\"level\":\"fatal\""), std::string::npos);
  rapidjson::Document doc;
  doc.Parse(out_lines[0].c_str());
  ASSERT_FALSE(doc.HasParseError());
  // Default layout: local time with milliseconds and the zone.
  std::string stamp = doc["@timestamp"].GetString();
  // With the real clock the stamp's value is unknown, so only its length and zone suffix are
  // checked.
  EXPECT_EQ(stamp.size(), std::string("2024-03-05T14:07:09.123+08:00").size()) << stamp;
  EXPECT_EQ(stamp.substr(stamp.size() - 6), "+08:00");
}

TEST_F(LogTest, BadSettingsAreRejectedAndChangeNothing) {
  struct Case {
    LogConf conf;
    const char* want;
  };
  LogConf volume;
  volume.Mode = "volume";
  LogConf no_path;
  no_path.Mode = "file";
  no_path.Path = "";
  LogConf bad_level;
  bad_level.Level = "loud";
  // Each failing SetUp returns its error and leaves the earlier test configuration in place, which
  // is what "still captured" checks.
  const Case cases[] = {
      {volume, "log service name must be set"},
      {no_path, "log path must be set"},
      {bad_level, "unknown log level: loud"},
  };
  SetUpForTest(LogConf{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ErrorText(logx::SetUp(c.conf)), c.want);
  }
  Info("still captured");
  EXPECT_EQ(TakeCapturedForTest().size(), 1u);
}

// An alert's content is its time, the cluster (only when CLUSTER_NAME is set), the host and the
// trimmed message. Alerts 60 s after one that was written are suppressed, and the next written
// alert reports how many were dropped.
TEST_F(LogTest, AlertsCarryTheirHeadingAndAreLimited) {
  SetUpForTest(LogConf{});
  ResetAlertsForTest();
  setenv("CLUSTER_NAME", "east", 1);
  ReportAlert("  breaker open  \n");
  testing::fake_now_ns += 60'000'000'000;
  ReportAlert("suppressed");
  ReportAlert("suppressed too");
  testing::fake_now_ns += 240'000'000'000;
  unsetenv("CLUSTER_NAME");
  ReportAlert("shedding");
  auto lines = TakeCapturedForTest();
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::vector<std::string>> contents;
  for (const std::string& line : lines) {
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_STREQ(doc["level"].GetString(), "alert");
    contents.push_back(testing::Lines(doc["content"].GetString()));
  }
  ASSERT_EQ(contents[0].size(), 4u);
  EXPECT_EQ(contents[0][0], "2024-03-05 14:07:09");
  EXPECT_EQ(contents[0][1], "cluster: east");
  EXPECT_EQ(contents[0][2].rfind("host: ", 0), 0u);
  EXPECT_EQ(contents[0][3], "breaker open");
  ASSERT_EQ(contents[1].size(), 4u);
  // 14:07:09 plus 60 s plus 240 s gives 14:12:09; alert times carry no milliseconds or zone.
  EXPECT_EQ(contents[1][0], "2024-03-05 14:12:09");
  EXPECT_EQ(contents[1][1].rfind("host: ", 0), 0u);
  EXPECT_EQ(contents[1][2], "dropped: 2");
  EXPECT_EQ(contents[1][3], "shedding");
}

}  // namespace
}  // namespace platform::logx
