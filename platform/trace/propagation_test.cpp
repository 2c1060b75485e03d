/*
 * Tests the header parsers with tables of accepted and rejected values, the tracestate and baggage
 * normalisation and limits, and an extract-then-inject round trip. The round trip uses the map
 * helpers from test_headers.h and also shows what survives when the traceparent is malformed.
 */
#include "platform/trace/propagation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/trace/test_headers.h"

namespace platform::trace {
namespace {

using testing_util::ExtractFrom;
using testing_util::InjectFrom;
using testing_util::kParent;

TEST(TraceparentTest, ParsesValidAndRejectsMalformed) {
  auto sc = ParseTraceparent(kParent);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->TraceIdHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(sc->SpanIdHex(), "00f067aa0ba902b7");
  EXPECT_TRUE(sc->sampled());
  EXPECT_TRUE(sc->remote);
  // Formatting the parsed context gives back the exact input.
  EXPECT_EQ(FormatTraceparent(*sc), kParent);

  // Leading and trailing whitespace is trimmed, and a later version may add a '-' suffix while
  // version 00 may not. Version ff, all-zero ids, upper-case digits, a short trace id, a bad flag
  // digit, wrong separators and an empty value are rejected.
  struct Case {
    const char* value;
    bool valid;
  } cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true},
      {"  00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\t", true},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-future", true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", false},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0g", false},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736_00f067aa0ba902b7_01", false},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseTraceparent(c.value).has_value(), c.valid);
  }
}

TEST(TracestateTest, ValidatesMembers) {
  // Whitespace after the comma is dropped from the normalised form.
  EXPECT_EQ(ParseTracestate("rojo=00f067aa0ba902b7, congo=t61rcWkgMzE"), "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
  EXPECT_EQ(ParseTracestate("tenant1@vendor=x,,a-b_c*d/e=1"), "tenant1@vendor=x,a-b_c*d/e=1");
  // Each fails for one reason: an upper-case key, a repeated key, no '=', '=' inside the value, a
  // digit first without '@', a tab in the value, and a system part over 14 characters.
  for (const char* bad : {"Upper=1", "a=1,a=2", "novalue", "a=b=c", "1abc=x", "a=tab\there", "t@toolongsystemid=1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTracestate(bad));
  }
  std::string many;
  // 33 members with a trailing comma: the final empty piece is skipped, leaving one more than
  // kMaxTraceStateMembers.
  for (int i = 0; i < 33; ++i) {
    many += "k" + std::to_string(i) + "=v,";
  }
  EXPECT_FALSE(ParseTracestate(many));
}

TEST(BaggageTest, ValidatesAndBoundsSize) {
  EXPECT_EQ(ParseBaggage("userId=alice , serverNode = DF%2028;prop ; k=v,isProduction=false"),
            "userId=alice,serverNode=DF%2028;prop;k=v,isProduction=false");
  for (const char* bad : {"novalue", "k=v v", "k=\"quoted\"", "=v", "k=v;=p", "(k)=v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseBaggage(bad));
  }
  // Two bytes over kMaxBaggageBytes, refused before any member is checked.
  EXPECT_FALSE(ParseBaggage("k=" + std::string(kMaxBaggageBytes, 'x')));
  std::string members;
  // i runs 0 through 180, giving 181 members, one over the limit.
  for (size_t i = 0; i <= kMaxBaggageMembers; ++i) {
    members += (i ? ",k" : "k") + std::to_string(i) + "=v";
  }
  EXPECT_FALSE(ParseBaggage(members));
}

// Without a tracer the incoming context passes through as it came, and a
// context without one injects nothing.
TEST(ExtractInjectTest, CarriesValidHeadersThroughUnchanged) {
  const std::map<std::string, std::string> incoming = {
      {"traceparent", kParent}, {"tracestate", "rojo=1,congo=2"}, {"baggage", "user=bob;p"}};
  EXPECT_EQ(InjectFrom(ExtractFrom(incoming)), incoming);
  EXPECT_TRUE(InjectFrom(Context::Background()).empty());

  // A tracestate without a valid traceparent has no trace to belong to;
  // baggage travels on its own.
  auto ctx = ExtractFrom({{"traceparent", "00-bad"}, {"tracestate", "rojo=1"}, {"baggage", "user=bob"}});
  EXPECT_FALSE(ctx->Span().valid());
  EXPECT_EQ(InjectFrom(ctx), (std::map<std::string, std::string>{{"baggage", "user=bob"}}));
}

}  // namespace
}  // namespace platform::trace
