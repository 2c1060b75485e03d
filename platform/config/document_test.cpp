/*
 * Tests the parsers and ParseDocument on the shared Value model. It covers YAML 1.1 scalar
 * resolution and merges, TOML value mapping, JSON number text, the object-at-top rule, error
 * messages that locate a fault without quoting content, refusal of deep or expanding input, syntax
 * choice by extension, and ReadFile's operating-system errors. Small helpers build inputs and look
 * up members, and the ReadFileTest fixture gives each test its own temporary directory.
 */
#include "platform/config/document.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace platform::config {
namespace {

using Kind = Value::Kind;

// Records a failure when the key is absent but still returns a shared empty Value, so the calling
// test keeps running instead of dereferencing null.
const Value& Member(const Value& doc, const char* key) {
  const Value* v = doc.Find(key);
  EXPECT_NE(v, nullptr) << key;
  static const Value kMissing;
  return v != nullptr ? *v : kMissing;
}

TEST(YamlTest, ScalarsResolveByYaml11Rules) {
  struct Case {
    std::string yaml;
    Kind kind;
    std::string text;  // string or number text; "1"/"0" for booleans
  };
  // Only all-lower, all-upper or capitalised spellings become booleans, so "yEs" stays a string.
  // Quoting or !!str forces a string. Number text is normalised: "+" and underscores are dropped,
  // and hex, octal and binary become decimal, while long numbers keep every digit. "08" is not
  // valid octal and stays a string. Empty, "~" and "null" all come back as empty strings, not
  // kNull.
  const Case cases[] = {
      {"yes", Kind::kBool, "1"},
      {"Yes", Kind::kBool, "1"},
      {"ON", Kind::kBool, "1"},
      {"y", Kind::kBool, "1"},
      {"True", Kind::kBool, "1"},
      {"no", Kind::kBool, "0"},
      {"OFF", Kind::kBool, "0"},
      {"N", Kind::kBool, "0"},
      {"false", Kind::kBool, "0"},
      {"\"yes\"", Kind::kString, "yes"},
      {"'off'", Kind::kString, "off"},
      {"!!str true", Kind::kString, "true"},
      {"yEs", Kind::kString, "yEs"},
      {"8080", Kind::kNumber, "8080"},
      {"-42", Kind::kNumber, "-42"},
      {"+7", Kind::kNumber, "7"},
      {"1_000", Kind::kNumber, "1000"},
      {"0x1F", Kind::kNumber, "31"},
      {"010", Kind::kNumber, "8"},
      {"0b101", Kind::kNumber, "5"},
      {"8888.5", Kind::kNumber, "8888.5"},
      {".5", Kind::kNumber, "0.5"},
      {"1e3", Kind::kNumber, "1e3"},
      {"123456789012345678901234567890", Kind::kNumber, "123456789012345678901234567890"},
      {"08", Kind::kString, "08"},
      {"1.2.3", Kind::kString, "1.2.3"},
      {"\"8080\"", Kind::kString, "8080"},
      {"", Kind::kString, ""},
      {"~", Kind::kString, ""},
      {"null", Kind::kString, ""},
      {"1m30s", Kind::kString, "1m30s"},
      {"|\n  block\n", Kind::kString, "block\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Each scalar is wrapped as the value of key v, so the document has an object at its top.
    auto doc = ParseYaml("v: " + c.yaml + "\n");
    ASSERT_TRUE(doc.ok()) << ErrorText(doc.error());
    const Value& v = Member(doc.value(), "v");
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.kind == Kind::kBool ? (v.boolean ? "1" : "0") : v.text, c.text);
  }
}

TEST(YamlTest, KeysListsMergesAndEmptyDocument) {
  // The merge key copies A and B from anchor b, and the explicit B: 3 overrides the merged B. The
  // numeric key 8080 is stored as the text "8080".
  auto doc = ParseYaml("base: &b {A: 1, B: 2}\nm:\n  <<: *b\n  B: 3\n8080: port\nl: [a, 1]\n");
  ASSERT_TRUE(doc.ok()) << ErrorText(doc.error());
  const Value& m = Member(doc.value(), "m");
  EXPECT_EQ(Member(m, "A").text, "1");
  EXPECT_EQ(Member(m, "B").text, "3");
  EXPECT_EQ(Member(doc.value(), "8080").text, "port");
  const Value& l = Member(doc.value(), "l");
  ASSERT_EQ(l.items.size(), 2u);
  EXPECT_EQ(l.items[0].kind, Kind::kString);
  EXPECT_EQ(l.items[1].kind, Kind::kNumber);

  // An empty YAML text parses to null, so the object check rejects it.
  auto empty = ParseDocument("", Syntax::kYaml);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(ErrorText(empty.error()), "json: the top level of the document is null, not an object");
  auto list = ParseDocument("- a\n", Syntax::kYaml);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(ErrorText(list.error()), "json: the top level of the document is array, not an object");
}

TEST(TomlTest, ValuesBecomeDocumentValues) {
  // Hex becomes decimal text, and a datetime becomes a string that keeps its original text. Inline
  // tables and arrays become objects and arrays.
  auto doc = ParseToml(
      "Port = 8080\nBig = 0x10\nRatio = 0.25\nOn = true\nWhen = 1979-05-27T07:32:00Z\n"
      "[Telemetry]\nOtlpHeaders = { \"X-Key\" = \"v\" }\nList = [\"a\", \"b\"]\n");
  ASSERT_TRUE(doc.ok()) << ErrorText(doc.error());
  const Value& d = doc.value();
  EXPECT_EQ(Member(d, "Port").text, "8080");
  EXPECT_EQ(Member(d, "Big").text, "16");
  EXPECT_EQ(Member(d, "Ratio").text, "0.25");
  EXPECT_TRUE(Member(d, "On").boolean);
  EXPECT_EQ(Member(d, "When").kind, Kind::kString);
  EXPECT_EQ(Member(d, "When").text, "1979-05-27T07:32:00Z");
  const Value& t = Member(d, "Telemetry");
  EXPECT_EQ(Member(Member(t, "OtlpHeaders"), "X-Key").text, "v");
  EXPECT_EQ(Member(t, "List").items.size(), 2u);

  // A non-finite float has no place in the model, so it is refused with a message naming it
  // infinite.
  auto inf = ParseToml("x = inf\n");
  ASSERT_FALSE(inf.ok());
  EXPECT_NE(ErrorText(inf.error()).find("infinite"), std::string::npos);
}

TEST(JsonTest, NumbersKeepTheirTextAndTopLevelMustBeObject) {
  auto doc =
      ParseDocument(R"({"a": 12345678901234567890123, "b": 0.1, "c": -0, "d": null, "e": [true]})", Syntax::kJson);
  ASSERT_TRUE(doc.ok()) << ErrorText(doc.error());
  EXPECT_EQ(Member(doc.value(), "a").text, "12345678901234567890123");
  EXPECT_EQ(Member(doc.value(), "b").text, "0.1");
  EXPECT_EQ(Member(doc.value(), "c").text, "-0");
  EXPECT_EQ(Member(doc.value(), "d").kind, Kind::kNull);
  EXPECT_TRUE(Member(doc.value(), "e").items.at(0).boolean);

  // The rows are: non-object top levels, trailing content after a complete object (including after
  // an embedded NUL, hence the explicit length of 10), and empty input. Every error must start
  // with "json: ".
  const std::string bad_texts[] = {"[1]", "\"s\"", "{} trailing", std::string("{\"a\":1}\n\0{", 10), ""};
  for (const std::string& text : bad_texts) {
    SCOPED_TRACE(text);
    auto bad = ParseDocument(text, Syntax::kJson);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(ErrorText(bad.error()).rfind("json: ", 0), 0u) << ErrorText(bad.error());
  }
}

// Parser messages locate the fault but never quote the document, which may
// hold passwords.
TEST(DocumentTest, SyntaxErrorsDoNotRepeatTheContent) {
  const struct {
    Syntax syntax;
    std::string text;
    std::string prefix;
  } cases[] = {
      {Syntax::kJson, "{\"DataSource\": \"root:hunter2@tcp\" \"x\"}", "json: line 1, column "},
      {Syntax::kJson, "{\"DataSource\": \"root:hunter2@tcp\",\n  bad}", "json: line 2, column "},
      {Syntax::kYaml, "DataSource: root hunter2: x\n", "yaml: line 1, column "},
      {Syntax::kYaml, "a: [root:hunter2\n", "yaml: line "},
      {Syntax::kToml, "DataSource = \"root:hunter2@tcp\" x\n", "toml: line 1, column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = ParseDocument(c.text, c.syntax);
    ASSERT_FALSE(doc.ok());
    std::string msg = ErrorText(doc.error());
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
    // The password-like text from the input must not appear anywhere in the message.
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  }
}

std::string Repeat(const std::string& part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += part;
  }
  return out;
}

// Each level of aliases repeats the previous one ten times: 10^10 values
// once expanded, from a few hundred bytes of text.
std::string AliasBomb() {
  std::string out = "a: &a [" + Repeat("x, ", 9) + "x]\n";
  // Level a is ten plain scalars. Each later letter lists ten aliases to the anchor of the letter
  // before it.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string ref = std::string("*") + static_cast<char>(c - 1);
    out += std::string(1, c) + ": &" + c + " [" + Repeat(ref + ", ", 9) + ref + "]\n";
  }
  return out;
}

TEST(DocumentTest, HostileInputIsRefusedWithoutCrashing) {
  std::string block;
  // Each of the 300 lines is indented one space more than the one before, which nests block
  // mappings 300 levels deep, past kMaxDepth of 256.
  for (int i = 0; i < 300; ++i) {
    block += std::string(static_cast<size_t>(i), ' ') + "a:\n";
  }
  std::string garbage;
  // The fixed seed makes the pseudo-random bytes the same on every run, so a failure can be
  // reproduced.
  uint32_t x = 12345;
  for (int i = 0; i < 4096; ++i) {
    x = x * 1103515245 + 12345;
    garbage.push_back(static_cast<char>(x >> 24));
  }
  const std::string kTooDeep = "nesting deeper than 256 levels";
  // The dotted keys and headers with 100000 parts exceed kMaxDepth. So do 100 inline tables that
  // each open with a 101-part dotted key, about 10100 levels. Unclosed runs of brackets or braces
  // may fail either on depth or at end of input, so those rows accept any error.
  const struct {
    const char* name;
    Syntax syntax;
    std::string text;
    std::string error_part;  // empty: any error
  } cases[] = {
      {"json arrays", Syntax::kJson, std::string(1000000, '['), kTooDeep},
      {"json 300 levels", Syntax::kJson, std::string(300, '[') + std::string(300, ']'), kTooDeep},
      {"json huge exponent", Syntax::kJson, "{\"a\": 1e999999}", ""},
      {"yaml flow", Syntax::kYaml, "a: " + std::string(100000, '['), ""},
      {"yaml 300 flow levels", Syntax::kYaml, "a: " + std::string(300, '[') + std::string(300, ']'), kTooDeep},
      {"yaml dashes", Syntax::kYaml, Repeat("- ", 200000) + "x\n", ""},
      {"yaml block mappings", Syntax::kYaml, block, kTooDeep},
      {"yaml alias expansion", Syntax::kYaml, AliasBomb(), "expands to more than"},
      {"yaml self merge", Syntax::kYaml, "a: &a\n  b: 1\n  <<: *a\n", kTooDeep},
      {"toml dotted key", Syntax::kToml, "a" + Repeat(".a", 100000) + " = 1\n", kTooDeep},
      {"toml header", Syntax::kToml, "[a" + Repeat(".a", 100000) + "]\nx = 1\n", kTooDeep},
      {"toml inline tables", Syntax::kToml, "a = " + std::string(100000, '{'), ""},
      {"toml nested dotted inline", Syntax::kToml,
       "a = " + Repeat("{k" + Repeat(".k", 100) + " = ", 100) + "1" + std::string(100, '}') + "\n", kTooDeep},
      {"json garbage", Syntax::kJson, garbage, ""},
      {"yaml garbage", Syntax::kYaml, garbage, ""},
      {"toml garbage", Syntax::kToml, garbage, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseDocument(c.text, c.syntax);
    ASSERT_FALSE(doc.ok());
    // An empty error_part is found at position 0 of any message, so those rows only require that
    // parsing fails.
    EXPECT_NE(ErrorText(doc.error()).find(c.error_part), std::string::npos) << ErrorText(doc.error());
  }
}

TEST(DocumentTest, SyntaxByExtension) {
  const struct {
    const char* path;
    bool ok;
    Syntax syntax;
  } cases[] = {
      {"etc/a.yaml", true, Syntax::kYaml}, {"etc/a.YML", true, Syntax::kYaml},   {"a.Json", true, Syntax::kJson},
      {"a.TOML", true, Syntax::kToml},     {"etc/a.conf", false, Syntax::kJson}, {"etc.yaml/a", false, Syntax::kJson},
      {"a", false, Syntax::kJson},         {".yaml", true, Syntax::kYaml},
  };
  // The syntax column is compared only when ok is true. Refused paths must repeat the whole path
  // in the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = SyntaxOf(c.path);
    ASSERT_EQ(s.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(s.value(), c.syntax);
    } else {
      EXPECT_EQ(ErrorText(s.error()), std::string("unrecognized file type: ") + c.path);
    }
  }
}

class ReadFileTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X characters in place and creates a fresh directory, which is why the
  // template's own buffer is passed.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cfgread.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Removes the directory together with every file the test wrote into it.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ReadFileTest, OsErrorsAndSizeLimit) {
  std::string missing = (dir_ / "x.yaml").string();
  auto r = ReadFile(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorText(r.error()), "open " + missing + ": no such file or directory");

  // Opening the directory itself succeeds, so the message comes from the directory check and is
  // worded as a read error.
  auto d = ReadFile(dir_.string());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(ErrorText(d.error()), "read " + dir_.string() + ": is a directory");

  std::string big = (dir_ / "big.yaml").string();
  // The ofstream temporary is destroyed at the end of the statement, which flushes and closes the
  // file before ReadFile opens it.
  std::ofstream(big) << std::string(kMaxFileBytes + 1, '#');
  auto b = ReadFile(big);
  ASSERT_FALSE(b.ok());
  EXPECT_NE(ErrorText(b.error()).find("larger than"), std::string::npos);

  std::string ok = (dir_ / "ok.yaml").string();
  std::ofstream(ok) << "a: 1\n";
  auto o = ReadFile(ok);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value(), "a: 1\n");
}

}  // namespace
}  // namespace platform::config
