/*
 * Checks how a node becomes plain text: doubles print in positional form, long text is cut with a
 * marker that counts what is left out, and a node renders as lines of key and value. The float and
 * cap tests pin these parts one by one, and the render tests then see them combined. The render
 * tests pass the cap to render_with_cap as an argument, so their results do not depend on the
 * environment. The cap that summary_cap() takes from the environment is shared by the process and
 * keeps its first value.
 */
#include "tavo/retrieve/render.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <thread>

#include "retrieve/test_ids.h"
#include "tavo/retrieve/float_text.h"
#include "tavo/retrieve/summary_cap.h"

namespace tavo {
namespace {

// Shortest round-trip digits in positional form, checked against Python's
// repr rewritten by its decimal module.
TEST(FloatText, MatchesReference) {
  // A row holds the 64 bits of a double in hex and the expected text, so the fixture names an
  // exact value without going through a decimal parser.
  for (const auto& row : testing::read_fixture("float_text.txt")) {
    ASSERT_EQ(row.size(), 2u);
    double v = std::bit_cast<double>(std::stoull(row[0], nullptr, 16));
    EXPECT_EQ(float_text(v), row[1]) << row[0];
  }
}

TEST(FloatText, ReadsBackToTheSameValue) {
  for (double v : {0.1, 1e300, 5e-324, 1.7976931348623157e308, -123.456, 1e-7}) {
    std::string text = float_text(v);
    // Exponents are ruled out even at the extremes: 5e-324 has to come out as a long run of zeros
    // after the point and still read back as the same double.
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

TEST(SummaryCap, ParsingRules) {
  struct Case {
    std::optional<std::string_view> setting;
    size_t cap;
  };
  // A valid setting is ASCII digits after at most one plus, and must fit in 64 bits; everything
  // else gives the default instead of an error. Zero is a real cap, not another way to say unset.
  const Case cases[] = {
      {std::nullopt, 8192},
      {"", 8192},
      {"100", 100},
      {"+100", 100},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 8192},  // overflow
      {"99999999999999999999999", 8192},
      {"+", 8192},
      {"-", 8192},
      {"-5", 8192},
      {"-0", 8192},
      {"++5", 8192},
      {" 5", 8192},
      {"5 ", 8192},
      {"5x", 8192},
      {"1_000", 8192},
      {"\xd9\xa3", 8192},  // a non-ASCII digit
      {"\xff\xfe", 8192},  // not Unicode
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_summary_cap(c.setting), c.cap) << (c.setting ? *c.setting : "<unset>");
  }
}

TEST(SummaryCap, ReadOnceForTheProcess) {
  // Whatever the environment said at first use stays, whatever it says later.
  size_t first = 0;
  // Both threads may be the first to ask, and they must agree on one value. The join has to come
  // before the comparison because the other thread writes `first`.
  std::thread t1([&] { first = summary_cap(); });
  size_t second = summary_cap();
  t1.join();
  EXPECT_EQ(first, second);
  ::setenv("TAVO_RENDER_SUMMARY_CAP_CHARS", first == 3 ? "4" : "3", 1);
  // The new setting differs from `first` whatever that was, so a second read of the environment
  // would show here.
  EXPECT_EQ(summary_cap(), first);
}

TEST(SummaryCap, CapsByScalarValues) {
  struct Case {
    std::string text;
    size_t cap;
    std::string want;
  };
  // The marker is added on top of the cap, so a cut text can be longer than its source: "hello"
  // with cap 0 becomes 14 characters.
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello", 10, "hello"},
      {"hello", 2, "he <...+3 chars>"},
      {"hello", 0, " <...+5 chars>"},
      {"", 0, ""},
      {"h\xc3\xa9llo\xf0\x9f\x98\x80", 2, "h\xc3\xa9 <...+4 chars>"},  // é is 2 bytes, 😀 4
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1, "\xf0\x9f\x98\x80 <...+1 chars>"},
      {"\xe6\x97\xa5\xe6\x9c\xac", 2, "\xe6\x97\xa5\xe6\x9c\xac"},
  };
  for (const Case& c : cases) EXPECT_EQ(cap_text(c.text, c.cap), c.want) << c.text;
}

Node sample_node() {
  Node n;
  n.id = *StableId::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  n.ntype = "fact";
  return n;
}

TEST(Render, BareNodeIsTwoLines) {
  EXPECT_EQ(render_with_cap(sample_node(), 8192),
            "ntype: fact\nid: 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\n");
}

TEST(Render, LinesInOrderWithScalarPropsOnly) {
  Node n = sample_node();
  n.summary = "";
  n.context_sentence = "from the meeting";
  n.content = Bytes{1, 2, 3};
  n.props["a_null"] = Null{};
  n.props["b_list"] = ValueList{Value("x")};
  n.props["c_map"] = ValueMap{{"k", Value("v")}};
  n.props["d_bytes"] = Bytes{9};
  n.props["e_link"] = Cid::mint({});
  n.props["f_text"] = std::string(20, 'x');  // never capped
  n.props["g_true"] = true;
  n.props["h_false"] = false;
  // With the sign flag set the value is -1 minus the magnitude, so UINT64_MAX gives -2^64, one
  // step further from zero than the positive end.
  n.props["i_min"] = Integer{true, UINT64_MAX};
  n.props["j_max"] = Integer{false, UINT64_MAX};
  n.props["k_neg"] = Value::integer(-42);
  n.props["l_float"] = 2.0;
  n.props["m_float"] = 1e-7;
  n.props["tavo:created_at"] = Value::integer(1700000000000000);
  n.props["\xc3\xa9t\xc3\xa9"] = "summer";  // sorts after every ASCII key
  // The context sentence has 16 characters, so a cap of 5 keeps "from " and reports 11; the second
  // space belongs to the marker. A summary that is set but empty still gets its line, while the
  // content and the null, list, map, bytes and link properties get none.
  EXPECT_EQ(render_with_cap(n, 5),
            "ntype: fact\n"
            "id: 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\n"
            "context: from  <...+11 chars>\n"
            "summary: \n"
            "f_text: xxxxxxxxxxxxxxxxxxxx\n"
            "g_true: true\n"
            "h_false: false\n"
            "i_min: -18446744073709551616\n"
            "j_max: 18446744073709551615\n"
            "k_neg: -42\n"
            "l_float: 2\n"
            "m_float: 0.0000001\n"
            "tavo:created_at: 1700000000000000\n"
            "\xc3\xa9t\xc3\xa9: summer\n");
}

TEST(Render, LongSummaryWithDefaultCap) {
  Node n = sample_node();
  n.summary = std::string(10000, 's');
  std::string out = render_with_cap(n, kDefaultSummaryCap);
  EXPECT_EQ(out, "ntype: fact\nid: 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\nsummary: " +
                     std::string(8192, 's') + " <...+1808 chars>\n");
}

}  // namespace
}  // namespace tavo
