/*
 * Splits the input into the three trace headers and checks that propagation is stable: Extract
 * takes any values, and the headers Inject writes from that context, extracted and injected once
 * more, must come out identical. The single parsers are checked for idempotence: a normalised
 * tracestate or baggage parses back to itself, and a formatted traceparent parses and formats to
 * the same text.
 */
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/trace/propagation.h"

// Input: traceparent, tracestate and baggage separated by '\n'. Extract must
// accept anything; what the parsers normalise must parse again to itself, and
// an injected context must extract to the same headers.
namespace {

// Returns the text up to the first newline and moves `in` past it; with no newline it returns
// everything and leaves `in` empty, so "a\nb" gives "a" and leaves "b".
std::string_view Next(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view head = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  return head;
}

// Only a successful first parse is checked; input that does not parse at all is simply accepted.
template <class Parse>
void CheckStable(std::string_view value, Parse parse) {
  std::optional<std::string> once = parse(value);
  if (once) {
    std::optional<std::string> twice = parse(*once);
    if (!twice || *twice != *once) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string traceparent(Next(in));
  std::string tracestate(Next(in));
  // Baggage takes all that remains, newlines included.
  std::string baggage(in);

  // Serves the fuzzed headers to Extract; any other name counts as absent.
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "traceparent") {
      return traceparent;
    }
    if (name == "tracestate") {
      return tracestate;
    }
    if (name == "baggage") {
      return baggage;
    }
    return std::nullopt;
  };
  platform::ContextPtr ctx = platform::trace::Extract(platform::Context::Background(), get);

  // A header that Inject does not write stays empty, and the second round must leave it empty too.
  std::string out_parent, out_state, out_baggage;
  platform::trace::Inject(ctx, [&](std::string_view name, std::string_view value) {
    if (name == "traceparent") {
      out_parent = value;
    } else if (name == "tracestate") {
      out_state = value;
    } else if (name == "baggage") {
      out_baggage = value;
    }
  });
  auto get_again = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "traceparent") {
      return out_parent;
    }
    if (name == "tracestate") {
      return out_state;
    }
    if (name == "baggage") {
      return out_baggage;
    }
    return std::nullopt;
  };
  std::string round_parent, round_state, round_baggage;
  // Second round: the context rebuilt from the injected headers must inject exactly the same three
  // values.
  platform::trace::Inject(platform::trace::Extract(platform::Context::Background(), get_again),
                          [&](std::string_view name, std::string_view value) {
                            if (name == "traceparent") {
                              round_parent = value;
                            } else if (name == "tracestate") {
                              round_state = value;
                            } else if (name == "baggage") {
                              round_baggage = value;
                            }
                          });
  if (round_parent != out_parent || round_state != out_state || round_baggage != out_baggage) {
    __builtin_trap();
  }

  CheckStable(tracestate, platform::trace::ParseTracestate);
  CheckStable(baggage, platform::trace::ParseBaggage);
  if (auto sc = platform::trace::ParseTraceparent(traceparent)) {
    auto again = platform::trace::ParseTraceparent(platform::trace::FormatTraceparent(*sc));
    if (!again || platform::trace::FormatTraceparent(*again) != platform::trace::FormatTraceparent(*sc)) {
      __builtin_trap();
    }
  }
  return 0;
}
